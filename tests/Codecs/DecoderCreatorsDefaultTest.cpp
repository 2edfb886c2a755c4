/*
 * Checks the creators built by MakeDecoderCreator, which tie a codec identifier and an
 * implementation name to a creation function. Create first needs a creation function, then the
 * creator's own name at the front of the names asked for, and only then calls the function and
 * returns its stream. The tests plug in recording doubles or throwing lambdas, so they can see
 * what was passed on and whether the call was reached at all. Refusals are caught and flattened
 * into strings for comparison. Creators are reference counted, and the last tests follow that
 * count and use one creator from several threads.
 */
#include "Support/FakeDecodedStream.h"
#include "Support/FakeRawStream.h"

#include <Proc/Codecs/CodecBase/DecoderCreatorsDefault.h>

#include <Korvel/Exceptions/ProcExceptions.h>
#include <Korvel/Proc/EffectFactoryStandIn.h>
#include <Korvel/Proc/ImplNames.h>

#include <boost/exception/get_error_info.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <thread>

namespace {

using namespace Korvel;
using namespace Korvel::Proc;
using namespace Korvel::Proc::Codec;
using QuodrinTest::FakeDecodedStream;
using QuodrinTest::FakeRawStream;

using Names = std::vector<std::string>;

// A creation function double: records what it was given and returns a fresh stream.
template <class X>
struct RecordingCreation {
    // The pointers serve identity checks only and keep nothing alive. Each call overwrites them,
    // so they describe the latest call while the counter adds up.
    struct Record {
        int calls = 0;
        const IStreamRaw* rawStream = nullptr;
        const IEffectFactory* effectFactory = nullptr;
        Names implNames;
        const X* made = nullptr;
    };
    // Held through a shared_ptr so that the function and its copies write to the same record the
    // test reads, even when the test declares the double const.
    std::shared_ptr<Record> record = std::make_shared<Record>();

    DecoderCreationFunction<X> Function() const
    {
        // Captures the shared_ptr by value, so the record lives as long as a copy of the function
        // does. The destruction test uses this to see when the creator lets its function go.
        return [record = record](const boost::intrusive_ptr<IStreamRaw>& rawStream,
                                 const boost::intrusive_ptr<const IEffectFactory>& effectFactory,
                                 const Names& implNames) -> boost::intrusive_ptr<X> {
            ++record->calls;
            record->rawStream = rawStream.get();
            record->effectFactory = effectFactory.get();
            record->implNames = implNames;
            boost::intrusive_ptr<X> stream(new FakeDecodedStream<X>(rawStream));
            record->made = stream.get();
            return stream;
        };
    }
};

// Copies of what the exception carried, since the exception itself is gone once the catch block
// ends.
struct CreatorFailure {
    std::string description;
    std::string codecId;
    std::string implName;
    std::string function;
    std::string file;
    bool hasCallStack = false;
};

// Calls Create with a fresh fake stream and copies the tags of the resulting DecoderException.
// Description, throwing function and file are dereferenced unchecked, so the failure must carry
// them.
CreatorFailure CatchCreateFailure(const IDecoderCreator& creator, const Names& implNames)
{
    try {
        creator.Create(new FakeRawStream(), StandIns::EffectFactory::Create(), implNames);
    } catch (const DecoderException& exception) {
        const auto* codecId = boost::get_error_info<TagCodecID>(exception);
        const auto* implName = boost::get_error_info<TagCodecImlp>(exception);
        return {*boost::get_error_info<TagDescription>(exception), codecId ? *codecId : "<none>",
                implName ? *implName : "<none>", *boost::get_error_info<boost::throw_function>(exception),
                *boost::get_error_info<boost::throw_file>(exception),
                boost::get_error_info<TagCallStack>(exception) != nullptr};
    }
    // Reached when Create returned normally. The empty result makes the caller's comparisons fail
    // as well, without ending the test.
    ADD_FAILURE() << "Create did not fail";
    return {};
}

// SupportsImpl answers from the list of compatible names alone. The creator's own name counts only
// if it is listed, as the FDK creator at the end shows.
TEST(DecoderCreator, SupportsExactlyTheCompatibleNames)
{
    const RecordingCreation<IStreamVideo> creation;
    const auto video = MakeDecoderCreator<IStreamVideo>("h264", ImplNames::FFMPEG, false,
                                                        {ImplNames::FFMPEG, ImplNames::LIBHEIF}, creation.Function());
    EXPECT_EQ(video->GetId(), "h264");
    EXPECT_EQ(video->GetImplName(), ImplNames::FFMPEG);
    EXPECT_TRUE(video->IsAvailable());
    EXPECT_TRUE(video->SupportsImpl(ImplNames::FFMPEG));
    EXPECT_TRUE(video->SupportsImpl(ImplNames::LIBHEIF));
    // Near misses are included on purpose: an empty name, a lowercase spelling and a trailing
    // space must all fail, so matching is exact, without trimming or case folding.
    for (const std::string& other : {ImplNames::NVDEC, ImplNames::FFMPEG_FDK, std::string(), std::string("ffmpeg"),
                                     ImplNames::FFMPEG + " "}) {
        EXPECT_FALSE(video->SupportsImpl(other)) << other;
    }

    // The FDK creator is not compatible with its own name.
    const RecordingCreation<IStreamAudio> audio;
    const auto fdk = MakeDecoderCreator<IStreamAudio>("aac", ImplNames::FFMPEG_FDK, false, {ImplNames::FFMPEG},
                                                      audio.Function());
    EXPECT_FALSE(fdk->SupportsImpl(ImplNames::FFMPEG_FDK));
    EXPECT_TRUE(fdk->SupportsImpl(ImplNames::FFMPEG));
}

// The third argument of MakeDecoderCreator comes back from IsPreferred. The two calls differ in
// nothing else, so the flag alone accounts for the different answers.
TEST(DecoderCreator, HandsTheFlagToTheHostBase)
{
    const RecordingCreation<IStreamSubtitle> creation;
    EXPECT_FALSE(MakeDecoderCreator<IStreamSubtitle>("subrip", ImplNames::FFMPEG, false, {}, creation.Function())
                     ->IsPreferred());
    EXPECT_TRUE(MakeDecoderCreator<IStreamSubtitle>("subrip", ImplNames::FFMPEG, true, {}, creation.Function())
                    ->IsPreferred());
}

// Only the creator's own name may come first, whatever it is compatible with.
TEST(DecoderCreator, RefusesAnyOtherImplementationFirst)
{
    const RecordingCreation<IStreamVideo> video;
    const auto videoCreator = MakeDecoderCreator<IStreamVideo>(
        "hevc", ImplNames::FFMPEG, false, {ImplNames::FFMPEG, ImplNames::LIBHEIF}, video.Function());
    const RecordingCreation<IStreamAudio> audio;
    const auto fdkCreator = MakeDecoderCreator<IStreamAudio>("aac", ImplNames::FFMPEG_FDK, false,
                                                             {ImplNames::FFMPEG}, audio.Function());
    // The rows cover a compatible name ahead of the own one, a foreign name, an empty list, and
    // the FDK creator asked for the name it is compatible with, alone and ahead of its own.
    const struct {
        // A reference, so the creators must outlive the table. They are locals declared above it.
        const IDecoderCreator& creator;
        Names implNames;
    } cases[] = {
        {*videoCreator, {ImplNames::LIBHEIF, ImplNames::FFMPEG}},
        {*videoCreator, {ImplNames::NVDEC}},
        {*videoCreator, {}},
        {*fdkCreator, {ImplNames::FFMPEG}},
        {*fdkCreator, {ImplNames::FFMPEG, ImplNames::FFMPEG_FDK}},
    };
    for (const auto& [creator, implNames] : cases) {
        // The empty list is tested before front() is called, which is undefined on an empty
        // vector.
        SCOPED_TRACE(creator.GetId() + " asked for " + (implNames.empty() ? "nothing" : implNames.front()));
        const CreatorFailure failure = CatchCreateFailure(creator, implNames);
        EXPECT_EQ(failure.description, "Trying to create decoder with invalid implementation");
        // The creator's own identifier and name, not those asked for.
        EXPECT_EQ(failure.codecId, creator.GetId());
        // With the first row these differ: LIBHEIF was asked for first, but the failure must name
        // FFMPEG, the creator's own.
        EXPECT_EQ(failure.implName, creator.GetImplName());
        EXPECT_EQ(failure.function, "Create");
        EXPECT_EQ(failure.file, "Proc/Codecs/CodecBase/DecoderCreatorsDefault");
        EXPECT_TRUE(failure.hasCallStack);
    }
    // The refusal has to come before the creation function is called, so after all five rows
    // neither double has seen a call.
    EXPECT_EQ(video.record->calls, 0);
    EXPECT_EQ(audio.record->calls, 0);

    // The creator stays usable.
    EXPECT_TRUE(fdkCreator->Create(new FakeRawStream(), nullptr, {ImplNames::FFMPEG_FDK}));
    // The count was zero after the refusals, so this one call is the accepted request. It also
    // shows that a null effect factory does not stop the creator.
    EXPECT_EQ(audio.record->calls, 1);
}

TEST(DecoderCreator, WithoutCreationFunctionIsUnavailable)
{
    // The empty braces give an empty creation function. The creator can still be made and asked
    // about itself, and only Create fails.
    const auto creator = MakeDecoderCreator<IStreamAudio>("mp3", ImplNames::FFMPEG, false, {ImplNames::FFMPEG}, {});
    EXPECT_FALSE(creator->IsAvailable());
    // Checked before the names: a wrong or missing name gets the same answer.
    for (const Names& implNames : {Names{ImplNames::FFMPEG}, Names{ImplNames::LIBHEIF}, Names{}}) {
        // The first list would be accepted by a creator that has a function, the second has the
        // wrong name and the third is empty. The same description for all three shows which check
        // runs first.
        const CreatorFailure failure = CatchCreateFailure(*creator, implNames);
        EXPECT_EQ(failure.description, "Trying to create nonexistent decoder");
        EXPECT_EQ(failure.codecId, "mp3");
        EXPECT_EQ(failure.implName, ImplNames::FFMPEG);
        EXPECT_EQ(failure.function, "Create");
    }
}

TEST(DecoderCreator, PassesEverythingOnAndReturnsTheStreamItMade)
{
    const RecordingCreation<IStreamVideo> creation;
    const auto creator = MakeDecoderCreator<IStreamVideo>(
        "h264", ImplNames::FFMPEG, false, {ImplNames::FFMPEG, ImplNames::LIBHEIF}, creation.Function());
    const boost::intrusive_ptr<IStreamRaw> rawStream(new FakeRawStream());
    const boost::intrusive_ptr<const IEffectFactory> effects = StandIns::EffectFactory::Create();
    // NVDEC is not among the compatible names and FFMPEG appears twice. Only the first entry is
    // checked, and the list must arrive unfiltered, in order and with its duplicate.
    const Names asked = {ImplNames::FFMPEG, ImplNames::LIBHEIF, ImplNames::NVDEC, ImplNames::FFMPEG};

    const boost::intrusive_ptr<IStream> stream = creator->Create(rawStream, effects, asked);

    EXPECT_EQ(creation.record->calls, 1);
    EXPECT_EQ(creation.record->rawStream, rawStream.get());
    EXPECT_EQ(creation.record->effectFactory, effects.get());
    EXPECT_EQ(creation.record->implNames, asked);
    ASSERT_TRUE(stream);
    // Create returns the general stream interface. The cast brings it back to the type the double
    // recorded, so that the two addresses can be compared.
    EXPECT_EQ(dynamic_cast<const IStreamVideo*>(stream.get()), creation.record->made);
    // The creation function's reference moved into the result.
    EXPECT_EQ(stream->GetRefCount(), 1u);
}

// A creator must not catch, wrap or retag what its creation function throws, because callers tell
// failures apart by exception type and tags.
TEST(DecoderCreator, CreationFailuresPassThroughUnchanged)
{
    const DecoderCreationFunction<IStreamAudio> refusesKind = [](const auto&, const auto&, const auto&)
        -> boost::intrusive_ptr<IStreamAudio> {
        DecoderException exception;
        // Carries a description and a media type but no codec identifier, so an identifier found
        // on the caught exception could only have been added on the way.
        exception << TagDescription("Media type of input stream is incompatible with audio decoder.")
                  << TagMediaType(MediaType::Video);
        throw exception;
    };
    const auto creator =
        MakeDecoderCreator<IStreamAudio>("aac", ImplNames::FFMPEG, false, {ImplNames::FFMPEG}, refusesKind);
    try {
        creator->Create(new FakeRawStream(), nullptr, {ImplNames::FFMPEG});
        FAIL() << "no exception";
    } catch (const DecoderException& exception) {
        EXPECT_EQ(*boost::get_error_info<TagDescription>(exception),
                  "Media type of input stream is incompatible with audio decoder.");
        EXPECT_EQ(*boost::get_error_info<TagMediaType>(exception), MediaType::Video);
        // Nothing of the creator's own was added.
        EXPECT_EQ(boost::get_error_info<TagCodecID>(exception), nullptr);
    }

    const DecoderCreationFunction<IStreamAudio> refusesNull = [](const auto&, const auto&, const auto&)
        -> boost::intrusive_ptr<IStreamAudio> { throw std::invalid_argument("parentStream is NULL."); };
    const auto nullCreator =
        MakeDecoderCreator<IStreamAudio>("aac", ImplNames::FFMPEG, false, {ImplNames::FFMPEG}, refusesNull);
    // The name is the creator's own, so the call gets past the creator's checks and the function's
    // std::invalid_argument must come out with its type intact.
    EXPECT_THROW(nullCreator->Create(nullptr, nullptr, {ImplNames::FFMPEG}), std::invalid_argument);
}

TEST(DecoderCreator, LastReleaseDestroysItAndItsFunction)
{
    RecordingCreation<IStreamSubtitle> creation;
    // Watches the record without owning it. It expires once the last copy of the creation function
    // is destroyed.
    const std::weak_ptr<void> functionAlive = creation.record;
    // Detaching gives up the smart pointer without lowering the count, so the test owns one
    // reference and must release it by hand.
    auto* creator =
        MakeDecoderCreator<IStreamSubtitle>("ass", ImplNames::FFMPEG, false, {ImplNames::FFMPEG}, creation.Function())
            .detach();
    // Drops the test's own share, which leaves the function inside the creator as the record's
    // last owner.
    creation.record.reset();

    EXPECT_EQ(creator->GetRefCount(), 1u);
    EXPECT_EQ(creator->AddRef(), 2u);
    // The count goes 1, 2, 1 and then 0. The record must still be alive at 1 and gone at 0.
    EXPECT_EQ(creator->Release(), 1u);
    EXPECT_FALSE(functionAlive.expired());
    // This release destroys the creator, so the raw pointer must not be used after it.
    EXPECT_EQ(creator->Release(), 0u);
    EXPECT_TRUE(functionAlive.expired());
}

TEST(DecoderCreator, CreatesOnSeveralThreadsAtOnce)
{
    // Atomic because the creation function runs on several threads at once. Declared before the
    // creator, whose function refers to it.
    std::atomic<int> calls{0};
    const auto creator = MakeDecoderCreator<IStreamAudio>(
        "mp3", ImplNames::FFMPEG, false, {ImplNames::FFMPEG},
        [&calls](const auto& rawStream, const auto&, const auto&) -> boost::intrusive_ptr<IStreamAudio> {
            ++calls;
            return new FakeDecodedStream<IStreamAudio>(rawStream);
        });
    std::vector<std::thread> threads;
    for (int thread = 0; thread < 4; ++thread) {
        // The creator is captured by reference, so starting a thread takes no reference, and the
        // joins below must finish before the creator goes out of scope.
        threads.emplace_back([&creator] {
            for (int round = 0; round < 50; ++round) {
                EXPECT_TRUE(creator->Create(new FakeRawStream(), nullptr, {ImplNames::FFMPEG}));
                // The raw stream is null as well, yet DecoderException is expected: the wrong
                // first name is refused before the function could look at the stream.
                EXPECT_THROW(creator->Create(nullptr, nullptr, {ImplNames::LIBHEIF}), DecoderException);
                EXPECT_TRUE(creator->SupportsImpl(ImplNames::FFMPEG));
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    // Four threads with 50 rounds each give 200 calls. The refused request in each round must not
    // add to the count.
    EXPECT_EQ(calls.load(), 200);
    // Back to the one reference held here, so the concurrent calls left none behind.
    EXPECT_EQ(creator->GetRefCount(), 1u);
}

} // namespace
