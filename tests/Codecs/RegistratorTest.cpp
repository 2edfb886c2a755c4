#include "Support/FakeDecodedStream.h"
#include "Support/FakeRawStream.h"

#include <Proc/Codecs/Quodrin/Registrator.h>

#include <Korvel/Exceptions/ProcExceptions.h>
#include <Korvel/FF/CodecTablesStandIn.h>
#include <Korvel/FF/FindDecoderStandIn.h>
#include <Korvel/Proc/DecoderRegistryStandIn.h>
#include <Korvel/Proc/ImplNames.h>

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/codec_desc.h>
}

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <stdexcept>
#include <tuple>

namespace {

using namespace Korvel;
using namespace Korvel::Proc;
using namespace Korvel::Proc::Codec;
using QuodrinTest::FakeDecodedStream;
using QuodrinTest::FakeRawStream;
using Call = StandIns::DecoderRegistry::Call;

// Counts the runs of each creation function.
struct CountingCreationFunctions {
    // Shared with each returned function, so the map outlives this object when a test writes
    // CountingCreationFunctions().All() on a temporary. A test that reads the counts keeps the
    // object.
    std::shared_ptr<std::map<std::string, int>> runs = std::make_shared<std::map<std::string, int>>();

    template <class X>
    DecoderCreationFunction<X> Counting(const std::string& name) const
    {
        // Captures a copy of the pointer instead of this, which would dangle once a temporary is
        // gone.
        return [runs = runs, name](const auto& rawStream, const auto&, const auto&) -> boost::intrusive_ptr<X> {
            // The entry appears on the first run, so a function that never ran has no key at all.
            ++(*runs)[name];
            return new FakeDecodedStream<X>(rawStream);
        };
    }

    // The audio and FDK functions have the same type, so the compiler would not notice them
    // swapped; only their names in the counts tell them apart.
    DecoderCreationFunctions All() const
    {
        return {Counting<IStreamVideo>("video"), Counting<IStreamAudio>("audio"), Counting<IStreamAudio>("fdk"),
                Counting<IStreamSubtitle>("subtitle")};
    }
};

// Supplies an external AAC decoder for the lifetime of the guard.
class FDKDecoderGuard {
public:
    // The codec must outlive the guard, so a test with a local AVCodec declares it first.
    explicit FDKDecoderGuard(const AVCodec* codec) { StandIns::SetFDKDecoder(codec); }
    // Sets null and not the previous decoder, so two of these guards must not overlap.
    ~FDKDecoderGuard() { StandIns::SetFDKDecoder(nullptr); }
    // A copy would take the decoder away at its own end while the original is still in scope.
    FDKDecoderGuard(const FDKDecoderGuard&) = delete;
    FDKDecoderGuard& operator=(const FDKDecoderGuard&) = delete;
};

// The codecs that FFmpeg's own lists say this build decodes, per media type, as the host's
// tables name them: every descriptor with a registered decoder, in ascending identifier order.
// Decoders that work only through a hardware accelerator do not count; the native AV1 decoder
// is one of them without saying so in its capabilities.
std::vector<Call> DecodableByFFmpeg(AVMediaType type, MediaType kind)
{
    // A set, because several decoders can share one codec identifier and the codec is still
    // expected only once.
    std::set<AVCodecID> decodable;
    void* iterator = nullptr;
    while (const AVCodec* codec = av_codec_iterate(&iterator)) {
        // The name test drops a single decoder, not the codec: another software decoder with the
        // same identifier would still put it in the set.
        if (av_codec_is_decoder(codec) != 0 && (codec->capabilities & AV_CODEC_CAP_HARDWARE) == 0 &&
            std::strcmp(codec->name, "av1") != 0) {
            decodable.insert(codec->id);
        }
    }
    std::vector<Call> expected;
    // Walks the descriptors and not the decoders, since the descriptor order gives the ascending
    // identifiers that the tests compare call by call.
    for (const AVCodecDescriptor* descriptor = avcodec_descriptor_next(nullptr); descriptor != nullptr;
         descriptor = avcodec_descriptor_next(descriptor)) {
        if (descriptor->type == type && decodable.contains(descriptor->id)) {
            // Each codec gives two calls, the creator first. For h264 these are Creator h264
            // FFMPEG without a media type, then Implementation h264 FFMPEG Video.
            expected.push_back({Call::Kind::Creator, descriptor->name, ImplNames::FFMPEG});
            expected.push_back({Call::Kind::Implementation, descriptor->name, ImplNames::FFMPEG, kind});
        }
    }
    return expected;
}

// Keeps the order of the parts, so video, audio, subtitle in the argument list is itself part of
// what the tests demand.
std::vector<Call> Concatenated(std::initializer_list<std::vector<Call>> parts)
{
    std::vector<Call> all;
    for (const auto& part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

TEST(RegisterDecoders, RegistersEveryDecodableCodecInOrder)
{
    StandIns::DecoderRegistry registry;
    RegisterDecoders(registry, CountingCreationFunctions().All());

    const std::vector<Call> expected = Concatenated({DecodableByFFmpeg(AVMEDIA_TYPE_VIDEO, MediaType::Video),
                                                     DecodableByFFmpeg(AVMEDIA_TYPE_AUDIO, MediaType::Audio),
                                                     DecodableByFFmpeg(AVMEDIA_TYPE_SUBTITLE, MediaType::Subtitle)});
    const std::vector<Call> calls = registry.GetCalls();
    // Stops here on a different count, because the loop below indexes both vectors with one index.
    ASSERT_EQ(calls.size(), expected.size());
    for (std::size_t index = 0; index < calls.size(); ++index) {
        ASSERT_EQ(calls[index], expected[index]) << "call " << index << ": " << calls[index].codecTextId;
    }
    // Some well-known codecs, so that an empty FFmpeg list would not pass.
    for (const auto& [codec, kind] : {std::pair{"h264", MediaType::Video}, {"hevc", MediaType::Video},
                                      {"mpeg2video", MediaType::Video}, {"png", MediaType::Video},
                                      {"aac", MediaType::Audio}, {"mp3", MediaType::Audio},
                                      {"subrip", MediaType::Subtitle}, {"dvb_subtitle", MediaType::Subtitle}}) {
        EXPECT_TRUE(registry.IsImplementationRegistered(ImplNames::FFMPEG, kind, codec)) << codec;
    }
    EXPECT_FALSE(registry.FindCreator("av1", ImplNames::FFMPEG));
}

TEST(RegisterDecoders, CreatorsBelongToTheRegistryAlone)
{
    StandIns::DecoderRegistry registry;
    RegisterDecoders(registry, CountingCreationFunctions().All());
    const auto creators = registry.GetCreators();
    // With no creators the loop below would pass without checking anything.
    ASSERT_FALSE(creators.empty());
    // The creators come as raw pointers, so looking at them adds no reference and a count of 1 is
    // the registry's own.
    for (const IDecoderCreator* creator : creators) {
        EXPECT_EQ(creator->GetRefCount(), 1u) << creator->GetId();
        EXPECT_TRUE(creator->IsAvailable()) << creator->GetId();
        EXPECT_FALSE(creator->IsPreferred()) << creator->GetId();
    }
}

TEST(RegisterDecoders, EachKindGetsItsCompatibleNamesAndCreationFunction)
{
    const CountingCreationFunctions functions;
    StandIns::DecoderRegistry registry;
    RegisterDecoders(registry, functions.All());

    // Only the video rows also answer to the LIBHEIF name; audio and subtitle creators must refuse
    // it.
    const struct {
        const char* codec;
        bool libheifCompatible;
        const char* function;
    } cases[] = {
        {"h264", true, "video"}, {"png", true, "video"},         {"aac", false, "audio"},
        {"mp3", false, "audio"}, {"subrip", false, "subtitle"}, {"dvd_subtitle", false, "subtitle"},
    };
    for (const auto& [codec, libheifCompatible, function] : cases) {
        SCOPED_TRACE(codec);
        const auto creator = registry.FindCreator(codec, ImplNames::FFMPEG);
        ASSERT_TRUE(creator);
        EXPECT_TRUE(creator->SupportsImpl(ImplNames::FFMPEG));
        EXPECT_EQ(creator->SupportsImpl(ImplNames::LIBHEIF), libheifCompatible);
        EXPECT_FALSE(creator->SupportsImpl(ImplNames::FFMPEG_FDK));
        // The counts carry over between rows, so each row compares with the value before it: h264
        // takes video from 0 to 1, png from 1 to 2.
        const int before = (*functions.runs)[function];
        EXPECT_TRUE(creator->Create(new FakeRawStream(), nullptr, {ImplNames::FFMPEG}));
        EXPECT_EQ((*functions.runs)[function], before + 1);
    }
    // Uses count because operator[] would insert the key.
    EXPECT_EQ(functions.runs->count("fdk"), 0u);
}

TEST(RegisterDecoders, FDKCreatorOnlyWithAnFDKDecoder)
{
    const CountingCreationFunctions functions;
    {
        StandIns::DecoderRegistry registry;
        RegisterDecoders(registry, functions.All());
        EXPECT_FALSE(registry.FindCreator("aac", ImplNames::FFMPEG_FDK));
        for (const Call& call : registry.GetCalls()) {
            EXPECT_NE(call.implName, ImplNames::FFMPEG_FDK);
        }
    }

    // FFmpeg's own AAC decoder plays the external one here, so the test needs no FDK library.
    const FDKDecoderGuard fdk(avcodec_find_decoder(AV_CODEC_ID_AAC));
    StandIns::DecoderRegistry registry;
    RegisterDecoders(registry, functions.All());
    const std::vector<Call> calls = registry.GetCalls();
    const auto aac = std::find(calls.begin(), calls.end(), Call{Call::Kind::Creator, "aac", ImplNames::FFMPEG});
    // The three entries after the found one are read below, so four must remain. If nothing was
    // found the difference is 0 and the test stops before reading past the end.
    ASSERT_GE(calls.end() - aac, 4);
    EXPECT_EQ(aac[1], (Call{Call::Kind::Implementation, "aac", ImplNames::FFMPEG, MediaType::Audio}));
    EXPECT_EQ(aac[2], (Call{Call::Kind::Creator, "aac", ImplNames::FFMPEG_FDK}));
    EXPECT_EQ(aac[3], (Call{Call::Kind::Implementation, "aac", ImplNames::FFMPEG_FDK, MediaType::Audio}));
    // The two AAC entries are the only FDK ones, so no other audio codec gets an FDK creator.
    EXPECT_EQ(std::count_if(calls.begin(), calls.end(),
                            [](const Call& call) { return call.implName == ImplNames::FFMPEG_FDK; }),
              2);

    const auto creator = registry.FindCreator("aac", ImplNames::FFMPEG_FDK);
    ASSERT_TRUE(creator);
    EXPECT_EQ(creator->GetRefCount(), 2u); // the registry's and ours
    // SupportsImpl and Create answer differently for this creator. SupportsImpl accepts FFMPEG and
    // not FFMPEG_FDK, while Create throws for FFMPEG and succeeds for FFMPEG_FDK.
    EXPECT_FALSE(creator->SupportsImpl(ImplNames::FFMPEG_FDK));
    EXPECT_TRUE(creator->SupportsImpl(ImplNames::FFMPEG));
    EXPECT_THROW(creator->Create(new FakeRawStream(), nullptr, {ImplNames::FFMPEG}), DecoderException);
    EXPECT_TRUE(creator->Create(new FakeRawStream(), nullptr, {ImplNames::FFMPEG_FDK}));
    // The refused Create ran neither function: fdk counts the one successful call and audio stays
    // at 0.
    EXPECT_EQ((*functions.runs)["fdk"], 1);
    EXPECT_EQ((*functions.runs)["audio"], 0);
}

// Hides FFmpeg's own decoder of a codec for the lifetime of the guard.
class HiddenDecoderGuard {
public:
    explicit HiddenDecoderGuard(AVCodecID codecId) : m_codecId(codecId) { StandIns::HideDecoder(codecId, true); }
    // Shows the codec again whatever its state was before, so guards for the same codec must not
    // be nested.
    ~HiddenDecoderGuard() { StandIns::HideDecoder(m_codecId, false); }
    HiddenDecoderGuard(const HiddenDecoderGuard&) = delete;
    HiddenDecoderGuard& operator=(const HiddenDecoderGuard&) = delete;

private:
    AVCodecID m_codecId;
};

// A build with the external AAC decoder and without the built-in one: the AAC entry of the
// audio table gets the FDK creator alone.
TEST(RegisterDecoders, FDKCreatorWithoutTheBuiltInDecoder)
{
    const CountingCreationFunctions functions;
    const HiddenDecoderGuard hidden(AV_CODEC_ID_AAC);
    // This lookup must still find a codec while the built-in decoder is hidden; a null would mean
    // no external decoder, and the FDK entries expected below would be missing.
    const FDKDecoderGuard fdk(avcodec_find_decoder(AV_CODEC_ID_AAC));
    StandIns::DecoderRegistry registry;
    RegisterDecoders(registry, functions.All());

    std::vector<Call> aacCalls;
    for (const Call& call : registry.GetCalls()) {
        if (call.codecTextId == "aac") {
            aacCalls.push_back(call);
        }
    }
    // Comparing the whole list also proves that no FFMPEG entry for aac is left and that the
    // creator comes before its implementation.
    EXPECT_EQ(aacCalls, (std::vector<Call>{{Call::Kind::Creator, "aac", ImplNames::FFMPEG_FDK},
                                           {Call::Kind::Implementation, "aac", ImplNames::FFMPEG_FDK,
                                            MediaType::Audio}}));
    EXPECT_FALSE(registry.FindCreator("aac", ImplNames::FFMPEG));
    const auto creator = registry.FindCreator("aac", ImplNames::FFMPEG_FDK);
    ASSERT_TRUE(creator);
    EXPECT_TRUE(creator->Create(new FakeRawStream(), nullptr, {ImplNames::FFMPEG_FDK}));
    EXPECT_EQ((*functions.runs)["fdk"], 1);
    // Other audio codecs are untouched.
    EXPECT_TRUE(registry.FindCreator("mp3", ImplNames::FFMPEG));
}

// Gives a codec another text in the host's wrapper library for the lifetime of the guard.
class CodecTextGuard {
public:
    CodecTextGuard(AVCodecID codecId, const std::string& textId) : m_codecId(codecId)
    {
        FF::StandIns::SetCodecTextID(codecId, textId);
    }
    // An empty optional removes the replacement text, so the codec gets its usual text back.
    ~CodecTextGuard() { FF::StandIns::SetCodecTextID(m_codecId, std::nullopt); }
    CodecTextGuard(const CodecTextGuard&) = delete;
    CodecTextGuard& operator=(const CodecTextGuard&) = delete;

private:
    AVCodecID m_codecId;
};

// The subtitle lookup goes by the identifier that the codec's text maps back to: a codec without
// a decoder of its own registers under its table text when its text names a decodable codec, and
// a decodable codec whose text maps back to no identifier is skipped.
TEST(RegisterDecoders, SubtitleLookupGoesThroughTheTextsIdentifier)
{
    AVCodecID undecodable = AV_CODEC_ID_NONE;
    std::string undecodableText;
    // Which subtitle codecs lack a decoder depends on the FFmpeg build, so the first one is
    // searched for and its table text kept as the name expected in the registry.
    for (const auto& [codecId, textId] : GetFFSubtitleCodecsMap()) {
        if (avcodec_find_decoder(codecId) == nullptr) {
            undecodable = codecId;
            undecodableText = textId;
            break;
        }
    }
    ASSERT_NE(undecodable, AV_CODEC_ID_NONE) << "every subtitle codec has a decoder in this build";

    // The undecodable codec now has the text subrip, which maps back to the SubRip identifier.
    // That one has a decoder, so the codec is registered, but under undecodableText.
    const CodecTextGuard decodableText(undecodable, "subrip");
    // The reverse case: DVD subtitles have a decoder, but this text maps back to AV_CODEC_ID_NONE.
    const CodecTextGuard noIdentifier(AV_CODEC_ID_DVD_SUBTITLE, "no such codec");
    // Makes sure both replacements work in the two directions of the mapping before the registry
    // is judged by them.
    ASSERT_EQ(CodecIDFromTextID(CodecIDToTextID(undecodable)), AV_CODEC_ID_SUBRIP);
    ASSERT_EQ(CodecIDFromTextID(CodecIDToTextID(AV_CODEC_ID_DVD_SUBTITLE)), AV_CODEC_ID_NONE);

    StandIns::DecoderRegistry registry;
    RegisterDecoders(registry, CountingCreationFunctions().All());
    EXPECT_TRUE(registry.FindCreator(undecodableText, ImplNames::FFMPEG)) << undecodableText;
    EXPECT_TRUE(registry.IsImplementationRegistered(ImplNames::FFMPEG, MediaType::Subtitle, undecodableText));
    EXPECT_FALSE(registry.FindCreator("dvd_subtitle", ImplNames::FFMPEG));
    EXPECT_FALSE(registry.IsImplementationRegistered(ImplNames::FFMPEG, MediaType::Subtitle, "dvd_subtitle"));
    // The replaced text serves the lookup only and must not turn up as a registered name.
    for (const Call& call : registry.GetCalls()) {
        EXPECT_NE(call.codecTextId, "no such codec");
    }
    EXPECT_TRUE(registry.FindCreator("subrip", ImplNames::FFMPEG));
}

TEST(RegisterDecoders, KindWithoutCreationFunctionGetsNoCreators)
{
    DecoderCreationFunctions functions = CountingCreationFunctions().All();
    functions.subtitle = nullptr;
    StandIns::DecoderRegistry registry;
    RegisterDecoders(registry, functions);
    for (const Call& call : registry.GetCalls()) {
        // Creator calls carry no media type, so this loop can only catch implementations; the
        // FindCreator check below covers the creators.
        EXPECT_NE(call.mediaType, MediaType::Subtitle) << call.codecTextId;
    }
    EXPECT_FALSE(registry.FindCreator("subrip", ImplNames::FFMPEG));
    EXPECT_TRUE(registry.FindCreator("aac", ImplNames::FFMPEG));
}

// A registry that fails on its third creator.
class FailingRegistry final : public IDecoderRegistry {
public:
    std::vector<boost::intrusive_ptr<IDecoderCreator>> kept;

    bool RegisterCreator(const boost::intrusive_ptr<IDecoderCreator>& creator) override
    {
        // Throws before storing, so the refused creator gets no reference from this registry.
        if (kept.size() == 2) {
            throw std::runtime_error("registry full");
        }
        kept.push_back(creator);
        return true;
    }
    // Returning false must not end the registration: the test below needs the walk to go on to the
    // third creator.
    bool RegisterImplementation(const std::string&, MediaType, const std::string&) override { return false; }
};

TEST(RegisterDecoders, RegistryFailureLeavesAtOnceAndKeepsWhatWasRegistered)
{
    FailingRegistry registry;
    EXPECT_THROW(RegisterDecoders(registry, CountingCreationFunctions().All()), std::runtime_error);
    ASSERT_EQ(registry.kept.size(), 2u);
    for (const auto& creator : registry.kept) {
        // One reference each after the exception, so unwinding released those that
        // RegisterDecoders held itself.
        EXPECT_EQ(creator->GetRefCount(), 1u);
    }
    // The refused creator is gone (LeakSanitizer).
}

TEST(Registrator, NullRegistryRegistersNothing)
{
    EXPECT_NO_FATAL_FAILURE(Registrator(nullptr));
}

TEST(Registrator, RegistersTheFFmpegDecodersOfEveryKind)
{
    StandIns::DecoderRegistry registry;
    Registrator(&registry);
    EXPECT_EQ(registry.GetCalls(), Concatenated({DecodableByFFmpeg(AVMEDIA_TYPE_VIDEO, MediaType::Video),
                                                 DecodableByFFmpeg(AVMEDIA_TYPE_AUDIO, MediaType::Audio),
                                                 DecodableByFFmpeg(AVMEDIA_TYPE_SUBTITLE, MediaType::Subtitle)}));
    for (const IDecoderCreator* creator : registry.GetCreators()) {
        EXPECT_EQ(creator->GetRefCount(), 1u) << creator->GetId();
        EXPECT_TRUE(creator->IsAvailable()) << creator->GetId();
    }

    // Each call runs the whole walk again.
    const std::size_t once = registry.GetCalls().size();
    // The registry's log keeps duplicates, so n calls after the first run must become exactly 2n.
    Registrator(&registry);
    EXPECT_EQ(registry.GetCalls().size(), 2 * once);
}

TEST(HasDecoder, NeedsAnIdentifierAndANamedDecoder)
{
    EXPECT_TRUE(HasDecoder(AV_CODEC_ID_H264, ImplNames::FFMPEG));
    EXPECT_FALSE(HasDecoder(AV_CODEC_ID_NONE, ImplNames::FFMPEG));
    // LIBHEIF is a name that video creators accept as compatible, yet it does not count as a
    // decoder here.
    EXPECT_FALSE(HasDecoder(AV_CODEC_ID_H264, ImplNames::LIBHEIF));
    EXPECT_FALSE(HasDecoder(AV_CODEC_ID_AAC, ImplNames::FFMPEG_FDK));

    // Zero-initialized, so its name is null while the pointer to it is not; a check of the pointer
    // alone would wrongly accept it.
    AVCodec nameless{};
    const FDKDecoderGuard fdk(&nameless);
    EXPECT_FALSE(HasDecoder(AV_CODEC_ID_AAC, ImplNames::FFMPEG_FDK));
}

TEST(IsDecoderAvailable, AnswersForCodecTextAndImplementation)
{
    const struct {
        const char* codec;
        // A reference member; the temporary string made for the empty name lives as long as the
        // array because the array is brace-initialized.
        const std::string& implName;
        bool available;
    } cases[] = {
        {"h264", ImplNames::FFMPEG, true},       {"hevc", ImplNames::NVDEC, true},
        {"h264", ImplNames::LIBHEIF, false},     {"mp3", ImplNames::FFMPEG, true},
        {"subrip", ImplNames::FFMPEG, true},     {"aac", ImplNames::FFMPEG_FDK, false},
        {"no such codec", ImplNames::FFMPEG, false}, {"none", ImplNames::FFMPEG, false},
        {"", ImplNames::FFMPEG, false},          {"h264", "", false},
    };
    for (const auto& [codec, implName, available] : cases) {
        EXPECT_EQ(IsDecoderAvailable(codec, implName), available) << codec << " / " << implName;
    }
}

TEST(IsDecoderAvailable, FDKDecoderCountsOnlyWithAName)
{
    {
        // The inner scope ends this guard before the next one starts; otherwise its destructor
        // would clear the wrong decoder or come too late.
        const FDKDecoderGuard fdk(avcodec_find_decoder(AV_CODEC_ID_AAC));
        EXPECT_TRUE(IsDecoderAvailable("aac", ImplNames::FFMPEG_FDK));
        // The external decoder counts for AAC only, even while it is present.
        EXPECT_FALSE(IsDecoderAvailable("mp3", ImplNames::FFMPEG_FDK));
    }
    AVCodec nameless{};
    const FDKDecoderGuard fdk(&nameless);
    EXPECT_FALSE(IsDecoderAvailable("aac", ImplNames::FFMPEG_FDK));
}

} // namespace
