/*
 * Checks what the three raise helpers throw: which handlers catch it, which tags it carries and
 * where its message is found. RaiseException attaches message and call stack as boost error info,
 * RaiseMemoryException keeps the message in the object, and RaiseStandardException puts message
 * and stack into what(). OpenInternal is the common throw site of the RaiseException tests.
 */
#include <Korvel/Exceptions/CoreException.h>
#include <Korvel/Exceptions/ProcExceptions.h>
#include <Korvel/Exceptions/Raise.h>

#include <boost/exception/get_error_info.hpp>
#include <boost/exception_ptr.hpp>

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace Korvel;

// Passed to the location macro and expected back unchanged as the throw file.
constexpr const char* kSite = "Proc/Codecs/Quodrin/DecoderFFAudio";

// Named like a real throw site: the location must carry the bare name.
[[noreturn]] void OpenInternal()
{
    RaiseException<Proc::DecoderException>(KORVEL_SOURCE_LOCATION(kSite), "Can't open codec",
                                           Proc::TagCodecID("aac"), Proc::TagCodecImlp("FFmpeg"),
                                           Proc::TagMediaType(MediaType::Audio));
}

// Tells whether a handler for Caught takes the exception. The catch-all turns a mismatch into
// false instead of letting the exception leave the test.
template <class Caught>
bool CaughtAs()
{
    try {
        OpenInternal();
    } catch (const Caught&) {
        return true;
    } catch (...) {
        return false;
    }
    return false;
}

TEST(RaiseException, PropagatesAsEveryBaseOfTheFamily)
{
    EXPECT_TRUE(CaughtAs<boost::wrapexcept<Proc::DecoderException>>());
    EXPECT_TRUE(CaughtAs<Proc::DecoderException>());
    EXPECT_TRUE(CaughtAs<Proc::ProcException>());
    EXPECT_TRUE(CaughtAs<Korvel::Exception>());
    // A handler for a base matches only if that base is unambiguous, so this fails if
    // std::exception is inherited along two separate paths.
    EXPECT_TRUE(CaughtAs<std::exception>());
    EXPECT_TRUE(CaughtAs<boost::exception>());
    // The counter-check: a sibling type must not match.
    EXPECT_FALSE(CaughtAs<Proc::ParserException>());
}

TEST(RaiseException, CarriesMessageTagsAndShortThrowLocation)
{
    try {
        OpenInternal();
        FAIL() << "no exception";
    } catch (const Proc::DecoderException& exception) {
        // get_error_info returns null for a missing tag, so the pointer is asserted before it is
        // read.
        ASSERT_NE(boost::get_error_info<TagDescription>(exception), nullptr);
        EXPECT_EQ(*boost::get_error_info<TagDescription>(exception), "Can't open codec");
        ASSERT_NE(boost::get_error_info<TagCallStack>(exception), nullptr);
        EXPECT_FALSE(boost::get_error_info<TagCallStack>(exception)->empty());
        EXPECT_EQ(*boost::get_error_info<Proc::TagCodecID>(exception), "aac");
        EXPECT_EQ(*boost::get_error_info<Proc::TagCodecImlp>(exception), "FFmpeg");
        EXPECT_EQ(*boost::get_error_info<Proc::TagMediaType>(exception), MediaType::Audio);
        EXPECT_STREQ(*boost::get_error_info<boost::throw_function>(exception), "OpenInternal");
        EXPECT_STREQ(*boost::get_error_info<boost::throw_file>(exception), kSite);
        EXPECT_GT(*boost::get_error_info<boost::throw_line>(exception), 0);
        EXPECT_GT(boost::get_throw_location(exception).column(), 0u);
        // The message is reachable only through TagDescription; code that logs what() alone does
        // not show it.
        EXPECT_EQ(std::string(exception.what()).find("Can't open codec"), std::string::npos);
    }
}

TEST(RaiseException, SurvivesCopyThroughCurrentException)
{
    // Outlives the handler below, so the rethrow works on what was captured after the first throw
    // has been fully handled.
    boost::exception_ptr captured;
    try {
        OpenInternal();
    } catch (...) {
        captured = boost::current_exception();
    }
    try {
        boost::rethrow_exception(captured);
    } catch (const Proc::DecoderException& exception) {
        EXPECT_EQ(*boost::get_error_info<TagDescription>(exception), "Can't open codec");
        return;
    }
    FAIL() << "lost its type";
}

TEST(RaiseMemoryException, CarriesCallStackButNoDescription)
{
    try {
        RaiseMemoryException(KORVEL_SOURCE_LOCATION(kSite), "Unable to allocate memory", 176);
    } catch (const Core::CoreException& exception) {
        // A cast to a reference throws std::bad_cast for any other type, which fails the test.
        const auto& memory = dynamic_cast<const Core::MemoryException&>(exception);
        EXPECT_EQ(memory.GetMessage(), "Unable to allocate memory");
        EXPECT_EQ(memory.GetSize(), 176u);
        EXPECT_EQ(boost::get_error_info<TagDescription>(exception), nullptr);
        EXPECT_NE(boost::get_error_info<TagCallStack>(exception), nullptr);
        return;
    }
    FAIL() << "not a CoreException";
}

TEST(RaiseStandardException, TextIsMessageLineBreakAndStackWithoutTags)
{
    try {
        RaiseStandardException<std::invalid_argument>(KORVEL_SOURCE_LOCATION(kSite), "parentStream is NULL.");
    } catch (const std::logic_error& exception) {
        const std::string text = exception.what();
        // rfind with position 0 looks only at the start, so this is a "starts with" test.
        EXPECT_EQ(text.rfind("parentStream is NULL.\n", 0), 0u) << text;
        EXPECT_GT(text.size(), std::string("parentStream is NULL.\n").size()) << "no call stack";
        // The thrown object also derives from boost::exception, so the missing tags can be checked
        // on it directly.
        const auto* info = dynamic_cast<const boost::exception*>(&exception);
        ASSERT_NE(info, nullptr);
        EXPECT_EQ(boost::get_error_info<TagDescription>(*info), nullptr);
        EXPECT_EQ(boost::get_error_info<TagCallStack>(*info), nullptr);
        // The handler names the base logic_error, but the object must still be the requested
        // invalid_argument.
        EXPECT_NE(dynamic_cast<const std::invalid_argument*>(&exception), nullptr);
        return;
    }
    FAIL() << "not a logic_error";
}

} // namespace
