// A stand-in plug-in with scripted decoders, for the tool's own failure paths: "h264" streams
// deliver two frames and then fail, "hevc" streams deliver five frames, "mpeg2video" streams
// deliver none, "mp3" decoders cannot be created.

#include <Korvel/Core/RefCountedObject.h>
#include <Korvel/Exceptions/ProcExceptions.h>
#include <Korvel/Exceptions/Raise.h>
#include <Korvel/Proc/DecoderRegistry.h>
#include <Korvel/Proc/ImplNames.h>

#include <cstdint>
#include <algorithm>
#include <limits>

namespace {

using namespace Korvel;
using namespace Korvel::Proc;

constexpr const char* kSourceFile = "tools/tests/ScriptedPlugin";

// Holds just a time stamp. There is no picture behind it: GetAVFrame returns null, so code that
// needs pixels can't use these frames.
class Frame final : public RefCountedObject<IDataVideo> {
public:
    explicit Frame(std::int64_t timeStamp) : m_timeStamp(timeStamp) {}
    std::int64_t GetTimeStamp() const override { return m_timeStamp; }
    void SetTimeStamp(std::int64_t timeStamp) override { m_timeStamp = timeStamp; }
    // Equals the step between the time stamps that ScriptedVideoStream hands out, so each frame
    // ends where the next begins. SetDuration leaves it unchanged.
    std::int64_t GetDuration() const override { return 40000; }
    void SetDuration(std::int64_t) override {}
    std::uint32_t GetInterlaceMode() const override { return 0; }
    AVFrame* GetAVFrame() const override { return nullptr; }
    boost::intrusive_ptr<IDataVideo> CloneData(bool) const override { return new Frame(m_timeStamp); }

private:
    std::int64_t m_timeStamp;
};

class ScriptedVideoStream final : public RefCountedObject<IStreamVideo> {
public:
    ScriptedVideoStream(int frames, bool failsAtEnd) : m_frames(frames), m_failsAtEnd(failsAtEnd) {}

    boost::intrusive_ptr<IDataVideo> Read() override
    {
        // m_next stays put at the end, so a further Read gives the same result again, null or the
        // exception, until Seek moves back.
        if (m_next == m_frames) {
            if (m_failsAtEnd) {
                RaiseException<DecoderException>(KORVEL_SOURCE_LOCATION(kSourceFile), "Scripted decoding failure");
            }
            return nullptr;
        }
        // The old index sets the time: five frames get 0, 40000, 80000, 120000 and 160000.
        return new Frame(40000 * m_next++);
    }
    boost::intrusive_ptr<Conf::IFormatCodecVideo> GetOutputFormat() const override { return nullptr; }

    void Reserved() override {}
    Core::Property GetStreamProperty() override { return Core::Property(""); }
    std::int64_t GetEndTime() override { return std::numeric_limits<std::int64_t>::min(); }
    // The next frame's time; none at the end.
    std::int64_t GetPosition() override
    {
        return m_next < m_frames ? 40000 * m_next : std::numeric_limits<std::int64_t>::min();
    }
    // Shares the counter with Read, so mixing both calls still delivers each frame once and fails
    // at the same point.
    boost::intrusive_ptr<IData> ReadData() override { return Read(); }
    void Seek(std::int64_t position, boost::intrusive_ptr<IStream>) override
    {
        // The division drops the remainder: position 79999 gives index 1, so the next Read returns
        // the frame at 40000. The cap sends positions past the end to m_frames, the value Read
        // tests for equality; with five frames, 400000 gives 5 and not 10.
        m_next = static_cast<int>(std::min<std::int64_t>(position / 40000, m_frames));
    }
    std::int64_t GetSeekPosition() override { return std::numeric_limits<std::int64_t>::min(); }
    bool PrepareAfterSeek() override { return true; }
    Core::Property GetStatistic() override { return Core::Property(""); }
    void Stop() override {}
    bool IsStopped() override { return false; }
    void ResetStream() override {}
    void Accept(IStreamVisitor&) override {}

private:
    const int m_frames;
    const bool m_failsAtEnd;
    int m_next = 0;
};

class ScriptedCreator final : public RefCounted<IDecoderCreator> {
public:
    explicit ScriptedCreator(const std::string& codecId)
        : RefCounted<IDecoderCreator>(codecId, ImplNames::FFMPEG, false)
    {
    }

    bool IsAvailable() const override { return true; }
    bool SupportsImpl(const std::string& implName) const override { return implName == ImplNames::FFMPEG; }
    boost::intrusive_ptr<IStream> Create(const boost::intrusive_ptr<IStreamRaw>&,
                                         const boost::intrusive_ptr<const IEffectFactory>&,
                                         const std::vector<std::string>&) const override
    {
        // Creation fails here and not at registration, so "mp3" is still registered like the other
        // codecs and the error appears when a stream is requested.
        if (GetId() == "mp3") {
            RaiseException<DecoderException>(KORVEL_SOURCE_LOCATION(kSourceFile),
                                             "Can't open decoder for stream specified.", TagCodecID(GetId()),
                                             TagCodecImlp(GetImplName()));
        }
        // Any other id, such as "mpeg2video", gets zero frames, so its first Read already returns
        // null.
        const int frames = GetId() == "h264" ? 2 : GetId() == "hevc" ? 5 : 0;
        return boost::intrusive_ptr<IStreamVideo>(new ScriptedVideoStream(frames, GetId() == "h264"));
    }
};

} // namespace

// C linkage keeps the symbol name unmangled, so it can be looked up by its plain name; default
// visibility exports it even when the build hides symbols.
extern "C" __attribute__((visibility("default"))) void Registrator(IDecoderRegistry* registry)
{
    for (const char* codec : {"h264", "hevc", "mpeg2video", "mp3"}) {
        registry->RegisterCreator(new ScriptedCreator(codec));
        // Uses the same implementation name that SupportsImpl accepts; the two must change
        // together.
        registry->RegisterImplementation(ImplNames::FFMPEG, MediaType::Video, codec);
    }
}

namespace Korvel::Proc::Codec {
// Answers true for every codec, "mp3" included, so this check doesn't reveal the failure in
// Create.
__attribute__((visibility("default"))) bool IsDecoderAvailable(const std::string&, const std::string&)
{
    return true;
}
} // namespace Korvel::Proc::Codec
