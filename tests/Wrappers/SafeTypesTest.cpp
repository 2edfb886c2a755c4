/*
 * Tests the owning wrappers around FFmpeg's frames, packets, codec parameters and codec contexts.
 * Failures are provoked by lowering FFmpeg's allocation limit, and the resulting exceptions are
 * checked for their message, size and function name. The codec context tests cover copying
 * parameters, replacing a context and flushing in the blank, failed and opened states. The frame
 * and packet tests follow ownership through moves, swaps and scope exit. Several of them count on
 * a leak checker to notice memory that was not freed.
 */
#include <Proc/Wrappers/SafeTypes.h>

#include <boost/exception/get_error_info.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>

extern "C" {
#include <libavutil/mem.h>
}

namespace {

using namespace Korvel;
using namespace Korvel::Proc;

// Makes every FFmpeg allocation above the limit fail, for the duration of one test.
class AllocationLimit : public ::testing::Test {
protected:
    // The limit is global to the process, so leaving it low would break later tests. GoogleTest
    // runs this even after a failed ASSERT in the test body.
    void TearDown() override { av_max_alloc(INT_MAX); }
};

// Runs a construction that should fail and returns the description of its ParserException, storing
// the throwing function's name if asked. Without an exception it returns a text that matches no
// expected message, and exceptions of other types pass through to the test.
template <class Construct>
std::string ParserMessage(Construct construct, std::string* function = nullptr)
{
    try {
        construct();
    } catch (const ParserException& exception) {
        if (function != nullptr) {
            *function = *boost::get_error_info<boost::throw_function>(exception);
        }
        // Each such exception must also carry a call stack.
        EXPECT_NE(boost::get_error_info<TagCallStack>(exception), nullptr);
        return *boost::get_error_info<TagDescription>(exception);
    }
    return "no ParserException";
}

TEST_F(AllocationLimit, FailedAllocationsRaiseWithStructureSizes)
{
    // One byte is less than any of the structures needs. The limit acts on av_malloc and its
    // relatives, so the strings and exceptions built with operator new still work.
    av_max_alloc(1);
    try {
        SafeFrame frame;
        FAIL() << "frame allocated";
    } catch (const Core::MemoryException& exception) {
        EXPECT_EQ(exception.GetMessage(), "Unable to allocate memory for AVFrame struct");
        // The exception reports the size of the structure that could not be allocated, not the
        // limit.
        EXPECT_EQ(exception.GetSize(), sizeof(AVFrame));
        EXPECT_STREQ(*boost::get_error_info<boost::throw_function>(exception), "SafeFrame");
    }
    try {
        SafeCodecParameters parameters;
        FAIL() << "parameters allocated";
    } catch (const Core::MemoryException& exception) {
        EXPECT_EQ(exception.GetMessage(), "Unable to allocate memory");
        EXPECT_EQ(exception.GetSize(), sizeof(AVCodecParameters));
        EXPECT_STREQ(*boost::get_error_info<boost::throw_function>(exception), "SafeCodecParameters");
    }
    std::string function;
    EXPECT_EQ(ParserMessage([] { SafeDecoderContext context; }, &function), "Can't create empty context");
    EXPECT_EQ(function, "operator ()");
}

TEST_F(AllocationLimit, FailedParameterCopyFreesTheNewContext)
{
    SafeCodecParameters parameters;
    constexpr int kExtradataSize = 1 << 20;
    parameters->codec_type = AVMEDIA_TYPE_AUDIO;
    // FFmpeg requires zeroed padding behind extradata, and the block has to come from its
    // allocator because the parameters free it that way.
    parameters->extradata = static_cast<std::uint8_t*>(av_mallocz(kExtradataSize + AV_INPUT_BUFFER_PADDING_SIZE));
    parameters->extradata_size = kExtradataSize;
    // Lowered only now, after the 1 MiB block exists. The limit of 512 KiB still leaves room for
    // the context structure but not for the copy of the extradata, so the failure comes after the
    // context was allocated.
    av_max_alloc(kExtradataSize / 2);
    EXPECT_EQ(ParserMessage([&] { SafeCodecContext context(parameters.Get()); }), "Can't fill codec context params");
    // LeakSanitizer reports the context if the failed construction kept it.
}

TEST(SafeCodecContext, CopiesParametersIntoABlankUnopenedContext)
{
    SafeCodecParameters parameters;
    parameters->codec_type = AVMEDIA_TYPE_VIDEO;
    parameters->codec_id = AV_CODEC_ID_H264;
    parameters->width = 320;
    SafeCodecContext filled(parameters.Get());
    EXPECT_EQ(filled->codec_id, AV_CODEC_ID_H264);
    EXPECT_EQ(filled->width, 320);
    // Copying the parameters sets the codec id but neither selects a decoder nor opens the
    // context.
    EXPECT_EQ(filled->codec, nullptr);
    EXPECT_EQ(avcodec_is_open(filled.Get()), 0);

    SafeDecoderContext blank;
    EXPECT_EQ(blank->codec_type, AVMEDIA_TYPE_UNKNOWN);
    EXPECT_EQ(blank->codec_id, AV_CODEC_ID_NONE);
    // Flushing a context that was never opened must do nothing, since avcodec_flush_buffers
    // expects an open one.
    blank.FlushBuffers();

    // An engine replaces its blank context with the opened one; the old one goes at once.
    blank.Reset(filled.Detach());
    EXPECT_EQ(blank->codec_id, AV_CODEC_ID_H264);
}

TEST(SafeCodecContext, FlushIgnoresAContextWhoseOpenFailed)
{
    SafeDecoderContext context;
    context->codec = avcodec_find_decoder(AV_CODEC_ID_AAC);
    ASSERT_NE(context->codec, nullptr);
    context->extradata_size = -1; // refused before the decoder's internals exist
    EXPECT_LT(avcodec_open2(context.Get(), context->codec, nullptr), 0);
    // The codec pointer survives the failed open, so a non-null codec does not prove that the
    // context can be flushed.
    ASSERT_NE(context->codec, nullptr);
    context.FlushBuffers();
}

TEST(SafeCodecContext, FlushesAnOpenedDecoder)
{
    SafeDecoderContext context;
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_PCM_S16LE);
    // PCM carries no header, so the rate and channel layout must be set before opening.
    context->sample_rate = 48000;
    av_channel_layout_default(&context->ch_layout, 2);
    SafeDictionary options;
    av_dict_set(options.Address(), "unknown_option", "1", 0);
    ASSERT_EQ(avcodec_open2(context.Get(), codec, options.Address()), 0);
    EXPECT_NE(options.Get(), nullptr) << "options the codec did not take are left in the dictionary";

    // A packet the decoder holds would come out as a frame; after the flush there is none.
    SafePacket packet(av_packet_alloc());
    // Two channels of two bytes make 4 bytes per sample frame, so the packet holds 64 of them, 256
    // bytes.
    ASSERT_EQ(av_new_packet(packet.Get(), 4 * 64), 0);
    std::fill_n(packet->data, packet->size, std::uint8_t{0});
    ASSERT_EQ(avcodec_send_packet(context.Get(), packet.Get()), 0);
    context.FlushBuffers();
    SafeFrame frame;
    // EAGAIN means the decoder wants more input, which shows that it is empty yet still usable
    // after the flush.
    EXPECT_EQ(avcodec_receive_frame(context.Get(), frame.Get()), AVERROR(EAGAIN));
}

TEST(SafeFrame, MoveLeavesTheSourceEmptyAndKeepsTheFlag)
{
    SafeFrame source;
    source.SetOwnsImageData(true);
    // This plane has no AVBufferRef behind it, so freeing the frame alone would leak it. The flag
    // makes the wrapper responsible for it.
    source->data[0] = static_cast<std::uint8_t*>(av_malloc(64));
    AVFrame* frame = source.Get();

    SafeFrame moved(std::move(source));
    EXPECT_EQ(source.Get(), nullptr); // NOLINT(bugprone-use-after-move)
    // The flag has to leave with the frame, or two wrappers would claim the same plane.
    EXPECT_FALSE(source.OwnsImageData());
    EXPECT_EQ(moved.Get(), frame);
    EXPECT_TRUE(moved.OwnsImageData());

    SafeFrame assigned;
    assigned = std::move(moved);
    EXPECT_EQ(assigned.Get(), frame);
    EXPECT_TRUE(assigned.OwnsImageData());
    EXPECT_EQ(moved.Get(), nullptr); // NOLINT(bugprone-use-after-move)

    SafeFrame& self = assigned;
    // A move assignment that released its target first would destroy the frame here.
    assigned = std::move(self);
    EXPECT_EQ(assigned.Get(), frame);
    EXPECT_TRUE(assigned.OwnsImageData());
    // The owned plane is freed with the frame; LeakSanitizer checks it.
}

TEST(SafeFrame, SwapExchangesFramesAndFlags)
{
    SafeFrame first;
    SafeFrame second;
    second.SetOwnsImageData(true); // data[0] stays null: only the frame is freed
    AVFrame* firstFrame = first.Get();
    AVFrame* secondFrame = second.Get();
    // Frame and flag must change places together, as the flag decides how that particular frame is
    // freed.
    first.Swap(second);
    EXPECT_EQ(first.Get(), secondFrame);
    EXPECT_TRUE(first.OwnsImageData());
    EXPECT_EQ(second.Get(), firstFrame);
    EXPECT_FALSE(second.OwnsImageData());
}

TEST(PacketRefGuard, DropsTheBufferReferencesOfALocalPacket)
{
    AVPacket* owner = av_packet_alloc();
    ASSERT_EQ(av_new_packet(owner, 100), 0);
    // Lives on the stack, so the guard may drop its references but must not free the packet
    // itself.
    AVPacket local{};
    {
        ASSERT_EQ(av_packet_ref(&local, owner), 0);
        PacketRefGuard guard(&local);
        // One reference belongs to the owner and one to the local packet.
        EXPECT_EQ(av_buffer_get_ref_count(owner->buf), 2);
    }
    // Dropping the reference also resets the packet's fields, so no pointer to the shared data is
    // left behind.
    EXPECT_EQ(local.buf, nullptr);
    EXPECT_EQ(local.data, nullptr);
    EXPECT_EQ(av_buffer_get_ref_count(owner->buf), 1);
    av_packet_free(&owner);
}

} // namespace
