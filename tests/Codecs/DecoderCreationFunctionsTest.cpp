/*
 * Checks the functions that build FFmpeg decoder streams for video, audio, FDK audio and
 * subtitles. Video has two ways out: a format flagged as grid goes with a fresh engine to the
 * installed grid maker, while an ordinary video file ends in a decoder stream. The grid, refusal
 * and null cases run on fake raw streams or on none, and the decoding cases open fixture files and
 * read one item. The grid maker and the FDK decoder are shared state behind setters, so scope
 * guards install them and clear them again before the next test.
 */
#include "Support/FakeDecodedStream.h"
#include "Support/FakeRawStream.h"

#include <Proc/Codecs/Quodrin/DecoderCreationFunctions.h>
#include <Proc/Codecs/Quodrin/DecoderFFVideo.h>
#include <Proc/Codecs/Quodrin/DecoderInternalVideo.h>

#include <Korvel/Conf/FormatCodecFactory.h>
#include <Korvel/Exceptions/ProcExceptions.h>
#include <Korvel/FF/FindDecoderStandIn.h>
#include <Korvel/Media/FileRawStream.h>
#include <Korvel/Proc/DecoderGridVideoStandIn.h>
#include <Korvel/Proc/EffectFactoryStandIn.h>
#include <Korvel/Proc/ImplNames.h>

#include <boost/exception/get_error_info.hpp>

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <functional>
#include <stdexcept>

namespace {

using namespace Korvel;
using namespace Korvel::Proc;
using namespace Korvel::Proc::Codec;
using QuodrinTest::FakeDecodedStream;
using QuodrinTest::FakeRawStream;

using Names = std::vector<std::string>;

std::string Fixture(const char* name)
{
    return std::string(QUODRIN_TEST_DATA_DIR) + "/" + name;
}

// The grid flag on the format is what sends the video function to the grid library. The fake
// stream carries no packets here, so it suits only tests that stop before decoding.
boost::intrusive_ptr<FakeRawStream> GridVideoStream()
{
    boost::intrusive_ptr<FakeRawStream> raw(new FakeRawStream());
    raw->mediaType = MediaType::Video;
    auto format = Conf::CreateFormatCodecVideo();
    format->SetCodecID("h264");
    format->SetGrid(true);
    raw->format = format;
    return raw;
}

// Installs what the grid library does for the lifetime of the guard.
class GridMakerGuard {
public:
    // The maker is replaced, not stacked: the destructor installs nullptr instead of the previous
    // maker, so after a nested guard ends none is installed.
    explicit GridMakerGuard(StandIns::GridWrapperMaker maker) { StandIns::SetGridWrapperMaker(std::move(maker)); }
    ~GridMakerGuard() { StandIns::SetGridWrapperMaker(nullptr); }
    // A copy would clear the maker at its own destruction while the first guard is still in scope.
    GridMakerGuard(const GridMakerGuard&) = delete;
    GridMakerGuard& operator=(const GridMakerGuard&) = delete;
};

// The pointers are kept for identity checks alone and hold no reference, so they must not be
// dereferenced after the objects they came from are gone.
struct GridCall {
    int calls = 0;
    bool engineIsFFmpegVideo = false;
    const IStreamRaw* rawStream = nullptr;
    const IEffectFactory* effectFactory = nullptr;
    Names implNames;
    const IStreamVideo* made = nullptr;
};

// The returned maker writes into the caller's record by reference, so declare the record before
// the guard that installs the maker. Destruction runs in reverse order and removes the maker
// first.
StandIns::GridWrapperMaker RecordingGridMaker(GridCall& call, bool takesEngine)
{
    return [&call, takesEngine](const boost::intrusive_ptr<IStreamRaw>& rawStream,
                                std::unique_ptr<DecoderInternalVideo>& engine,
                                const boost::intrusive_ptr<const IEffectFactory>& effectFactory,
                                const Names& implNames) -> boost::intrusive_ptr<IStreamVideo> {
        ++call.calls;
        // Must run before the engine is moved away below, since a moved-from unique_ptr is null
        // and the cast would then report false.
        call.engineIsFFmpegVideo = dynamic_cast<DecoderFFMPEGVideo*>(engine.get()) != nullptr;
        call.rawStream = rawStream.get();
        call.effectFactory = effectFactory.get();
        call.implNames = implNames;
        if (takesEngine) {
            // The engine arrives by non-const reference, so it changes owner only through this
            // move. The local dies at the end of the block and deletes the engine; without the
            // move the caller still owns it.
            const std::unique_ptr<DecoderInternalVideo> taken = std::move(engine);
        }
        boost::intrusive_ptr<IStreamVideo> stream(new FakeDecodedStream<IStreamVideo>(rawStream));
        // Stored so that the test can tell whether the function returns this very stream or puts
        // another one around it.
        call.made = stream.get();
        return stream;
    };
}

// Whether the grid library takes the engine or not, the function returns its stream, and an
// engine left behind is deleted (LeakSanitizer).
TEST(CreateFFMPEGVideoDecoder, GridFormatGoesToTheGridLibrary)
{
    for (const bool takesEngine : {true, false}) {
        SCOPED_TRACE(takesEngine ? "takes the engine" : "leaves the engine");
        GridCall call;
        const GridMakerGuard grid(RecordingGridMaker(call, takesEngine));
        const auto raw = GridVideoStream();
        const boost::intrusive_ptr<const IEffectFactory> effects = StandIns::EffectFactory::Create();
        // Two names in a fixed order, so that dropping, adding or swapping one on the way to the
        // maker shows up in the comparison.
        const Names names = {ImplNames::LIBHEIF, ImplNames::FFMPEG};

        const auto stream = CreateFFMPEGVideoDecoder(raw, effects, names);

        EXPECT_EQ(call.calls, 1);
        EXPECT_TRUE(call.engineIsFFmpegVideo);
        EXPECT_EQ(call.rawStream, raw.get());
        EXPECT_EQ(call.effectFactory, effects.get());
        EXPECT_EQ(call.implNames, names);
        // Compares addresses: the grid library's stream must come out as it is, without a further
        // decoder stream around it.
        EXPECT_EQ(stream.get(), call.made);
    }
}

// EXPECT_THROW sees only the type of the exception. The deletion of the engine has no expectation
// of its own and shows up only when the test runs under LeakSanitizer.
TEST(CreateFFMPEGVideoDecoder, GridLibraryFailurePassesAndTheEngineIsDeleted)
{
    // No grid decoder installed: the stand-in refuses grid formats.
    EXPECT_THROW(CreateFFMPEGVideoDecoder(GridVideoStream(), StandIns::EffectFactory::Create(), {ImplNames::FFMPEG}),
                 DecoderException);
}

TEST(CreateFFMPEGVideoDecoder, NonGridFormatGetsTheVideoDecoderStream)
{
    GridCall call;
    // Installed although it must stay unused: with a working maker in place, a format wrongly
    // treated as grid would raise the call count instead of throwing.
    const GridMakerGuard grid(RecordingGridMaker(call, true));
    const auto raw = Media::FileRawStream::Open(Fixture("h264_bframes.mp4"), AVMEDIA_TYPE_VIDEO);
    const auto stream = CreateFFMPEGVideoDecoder(raw, StandIns::EffectFactory::Create(), {ImplNames::FFMPEG});
    EXPECT_EQ(call.calls, 0);
    // The function returns the general video interface, and the implementation name is reached
    // through the decoder interface, hence the cast.
    auto* decoder = dynamic_cast<IStreamVideoDecoder*>(stream.get());
    ASSERT_NE(decoder, nullptr);
    // A count of one means that the returned pointer is the sole owner and no reference from
    // construction was left behind.
    EXPECT_EQ(stream->GetRefCount(), 1u);
    EXPECT_EQ(decoder->GetImplName(), ImplNames::FFMPEG);
    const auto frame = stream->Read();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->GetTimeStamp(), 0);
}

// The media type is optional because a DecoderException may carry none, as in the FDK case that
// compares only the description.
struct Refusal {
    std::string description;
    std::optional<MediaType> mediaType;
};

// Runs the callable and turns its DecoderException into plain values. Exceptions of other types
// pass through, so they fail the test instead of looking like a refusal.
template <class Function>
Refusal CatchRefusal(Function&& create)
{
    try {
        create();
    } catch (const DecoderException& exception) {
        const auto* mediaType = boost::get_error_info<TagMediaType>(exception);
        // The description is dereferenced unchecked, so this helper fits only failures that carry
        // one. The media type may be missing and then becomes an empty optional.
        return {*boost::get_error_info<TagDescription>(exception),
                mediaType ? std::optional(*mediaType) : std::nullopt};
    }
    // Reached when the callable returned normally. The failure is not fatal, so an empty refusal
    // is returned for the caller's comparisons to work on.
    ADD_FAILURE() << "no DecoderException";
    return {};
}

// The stream factories refuse other media kinds, and the engine each function made is deleted
// (LeakSanitizer). A raw stream without a video format is no grid: the video stream's own refusal
// comes out.
TEST(DecoderCreationFunctions, OtherMediaKindsAreRefused)
{
    const boost::intrusive_ptr<const IEffectFactory> effects = StandIns::EffectFactory::Create();
    // Kind and format are set independently so that they can contradict each other. One case pairs
    // kind Audio with a video format, and the expected refusal reports Audio, so the stream's kind
    // decides.
    const auto rawOf = [](MediaType kind, boost::intrusive_ptr<Conf::IFormatCodec> format) {
        boost::intrusive_ptr<FakeRawStream> raw(new FakeRawStream());
        raw->mediaType = kind;
        raw->format = std::move(format);
        return boost::intrusive_ptr<IStreamRaw>(raw);
    };
    const Names names = {ImplNames::FFMPEG};
    // The lambdas capture the locals above by reference and run only in the loop below, while
    // those locals are still alive.
    const struct {
        const char* name;
        std::function<void()> create;
        const char* description;
        MediaType reported;
    } cases[] = {
        {"video over audio",
         [&] { CreateFFMPEGVideoDecoder(rawOf(MediaType::Audio, Conf::CreateFormatCodecAudio()), effects, names); },
         "Media type of input stream is incompatible with video decoder.", MediaType::Audio},
        {"video over a video format of kind audio",
         [&] { CreateFFMPEGVideoDecoder(rawOf(MediaType::Audio, Conf::CreateFormatCodecVideo()), effects, names); },
         "Media type of input stream is incompatible with video decoder.", MediaType::Audio},
        {"video without format", [&] { CreateFFMPEGVideoDecoder(rawOf(MediaType::Subtitle, nullptr), effects, names); },
         "Media type of input stream is incompatible with video decoder.", MediaType::Subtitle},
        {"audio over video",
         [&] { CreateFFMPEGAudioDecoder(rawOf(MediaType::Video, Conf::CreateFormatCodecVideo()), effects, names); },
         "Media type of input stream is incompatible with audio decoder.", MediaType::Video},
        {"FDK audio over subtitles",
         [&] {
             CreateFFMPEGFDKAudioDecoder(rawOf(MediaType::Subtitle, Conf::CreateFormatCodecSubtitle()), effects,
                                         {ImplNames::FFMPEG_FDK});
         },
         "Media type of input stream is incompatible with audio decoder.", MediaType::Subtitle},
        {"subtitles over audio",
         [&] { CreateFFMPEGSubtitleDecoder(rawOf(MediaType::Audio, Conf::CreateFormatCodecAudio()), effects, names); },
         "Media type of input stream is incompatible with subtitle decoder.", MediaType::Audio},
    };
    for (const auto& [name, create, description, reported] : cases) {
        SCOPED_TRACE(name);
        const Refusal refusal = CatchRefusal(create);
        EXPECT_EQ(refusal.description, description);
        // An empty optional never equals a plain value, so a refusal without a media type fails
        // here too.
        EXPECT_EQ(refusal.mediaType, reported);
    }
}

// A null raw stream must give std::invalid_argument, which the catch below tells apart from the
// DecoderException used for a wrong media kind.
TEST(DecoderCreationFunctions, NullRawStreamIsAnInvalidArgument)
{
    const boost::intrusive_ptr<const IEffectFactory> effects = StandIns::EffectFactory::Create();
    const Names names = {ImplNames::FFMPEG};
    const std::function<void()> creations[] = {
        [&] { CreateFFMPEGVideoDecoder(nullptr, effects, names); },
        [&] { CreateFFMPEGAudioDecoder(nullptr, effects, names); },
        [&] { CreateFFMPEGFDKAudioDecoder(nullptr, effects, {ImplNames::FFMPEG_FDK}); },
        [&] { CreateFFMPEGSubtitleDecoder(nullptr, effects, names); },
    };
    for (const auto& create : creations) {
        try {
            create();
            ADD_FAILURE() << "no exception";
        } catch (const std::invalid_argument& exception) {
            // Only the beginning is compared, up to and including the line break, because more
            // text may follow it.
            EXPECT_TRUE(std::string(exception.what()).starts_with("parentStream is NULL.\n")) << exception.what();
        }
    }
}

// The FDK function's engine runs as the implementation asked for, which needs that decoder.
TEST(CreateFFMPEGFDKAudioDecoder, EngineRunsAsTheFDKImplementation)
{
    // A lambda because the same opening is tried twice, once without and once with an FDK decoder
    // installed. Each call opens the file anew.
    const auto open = [] {
        return CreateFFMPEGFDKAudioDecoder(
            Media::FileRawStream::Open(Fixture("aac_lc_stereo_44100.m4a"), AVMEDIA_TYPE_AUDIO),
            StandIns::EffectFactory::Create(), {ImplNames::FFMPEG_FDK});
    };
    EXPECT_EQ(CatchRefusal(open).description, "Can't open decoder for stream specified.");

    // FFmpeg's own AAC decoder takes the place of the FDK one. The guard is declared before the
    // stream, so the decoder stays installed until the stream has been destroyed.
    struct FDKDecoderGuard {
        FDKDecoderGuard() { StandIns::SetFDKDecoder(avcodec_find_decoder(AV_CODEC_ID_AAC)); }
        ~FDKDecoderGuard() { StandIns::SetFDKDecoder(nullptr); }
    } fdk;
    const auto stream = open();
    ASSERT_TRUE(stream);
    const auto block = stream->Read();
    ASSERT_TRUE(block);
    EXPECT_EQ(block->GetTimeStamp(), 0);
}

// Checks only that a first item comes out. Its text and timing are not compared.
TEST(CreateFFMPEGSubtitleDecoder, DecodesASubtitleStream)
{
    const auto stream =
        CreateFFMPEGSubtitleDecoder(Media::FileRawStream::Open(Fixture("sub_subrip.mkv"), AVMEDIA_TYPE_SUBTITLE),
                                    StandIns::EffectFactory::Create(), {ImplNames::FFMPEG});
    ASSERT_TRUE(stream);
    EXPECT_TRUE(stream->Read());
}

} // namespace
