// Cost of the decoder stream template per delivered item, over an engine that does no work.

#include <Proc/Codecs/CodecBase/StreamDecoderBaseImpl.h>

#include <Korvel/Conf/FormatCodecFactory.h>
#include <Korvel/Core/RefCountedObject.h>
#include <Korvel/Media/DataFactories.h>
#include <Korvel/Proc/ImplNames.h>

#include <benchmark/benchmark.h>

extern "C" {
#include <libavcodec/packet.h>
}

namespace {

using namespace Korvel;
using namespace Korvel::Proc;

class Block final : public RefCountedObject<IDataAudio> {
public:
    Block(std::int64_t timeStamp, std::int64_t duration) : m_timeStamp(timeStamp), m_duration(duration) {}
    std::int64_t GetTimeStamp() const override { return m_timeStamp; }
    void SetTimeStamp(std::int64_t timeStamp) override { m_timeStamp = timeStamp; }
    std::int64_t GetDuration() const override { return m_duration; }
    void SetDuration(std::int64_t duration) override { m_duration = duration; }
    Conf::SampleInfo GetSampleInfo() const override { return {}; }
    AVFrame* GetAVFrame() const override { return nullptr; }
    void FillSilence() override {}

private:
    std::int64_t m_timeStamp;
    std::int64_t m_duration;
};

// One block per packet, stamped with the packet's time.
class PassThroughEngine final : public Codec::DecoderInternal<IStreamAudio> {
public:
    PassThroughEngine() : DecoderInternal(nullptr) {}
    bool OpenInternal() override { return true; }
    void UpdateFormatCodec(const boost::intrusive_ptr<Conf::IFormatCodecAudio>&) override {}
    ItemPtr Decode(const boost::intrusive_ptr<IDataPacket>& packet) override
    {
        return packet ? new Block(packet->GetTimeStamp(), packet->GetDuration()) : nullptr;
    }
};

// An endless raw stream of 1 ms packets.
class EndlessRawStream final : public RefCountedObject<IStreamRaw> {
public:
    boost::intrusive_ptr<IDataPacket> ReadPacket() override
    {
        const std::int64_t time = m_next;
        m_next += 1000;
        return Media::DataPacketFF::Create(av_packet_alloc(), MediaType::Audio, time, time, 1000);
    }
    MediaType GetMediaType() override { return MediaType::Audio; }
    boost::intrusive_ptr<IRefCountable> GetParentObject() override { return nullptr; }
    void Reserved() override {}
    Core::Property GetStreamProperty() override { return {}; }
    std::int64_t GetEndTime() override { return std::numeric_limits<std::int64_t>::min(); }
    std::int64_t GetPosition() override { return m_next; }
    boost::intrusive_ptr<IData> ReadData() override { return ReadPacket(); }
    void Seek(std::int64_t position, boost::intrusive_ptr<IStream>) override { m_next = position; }
    std::int64_t GetSeekPosition() override { return m_next; }
    bool PrepareAfterSeek() override { return true; }
    boost::intrusive_ptr<const Conf::IFormatCodec> GetFormatCodecBase() const override { return m_format; }
    Core::Property GetStatistic() override { return {}; }
    void Stop() override {}
    bool IsStopped() override { return false; }
    void ResetStream() override {}
    void Accept(IStreamVisitor&) override {}

private:
    std::int64_t m_next = 0;
    boost::intrusive_ptr<Conf::IFormatCodecAudio> m_format = Conf::CreateFormatCodecAudio();
};

class AudioStreamImpl : public Codec::StreamDecoderImpl<IStreamAudio> {
public:
    using StreamDecoderImpl::StreamDecoderImpl;
    ItemPtr DuplicateDataAtBeginStream(const ItemPtr&, const std::int64_t&) override { return nullptr; }
};

void ReadThroughTemplate(benchmark::State& state)
{
    boost::intrusive_ptr<IStreamRaw> parent = new EndlessRawStream();
    std::unique_ptr<Codec::DecoderInternal<IStreamAudio>> engine = std::make_unique<PassThroughEngine>();
    boost::intrusive_ptr<IStreamAudio> stream =
        new RefCounted<AudioStreamImpl>(parent, engine, std::vector<std::string>{ImplNames::FFMPEG});
    for (auto _ : state) {
        benchmark::DoNotOptimize(stream->Read());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(ReadThroughTemplate);

// The same packets and engine called directly: the baseline the template adds to.
void DecodeDirectly(benchmark::State& state)
{
    EndlessRawStream parent;
    PassThroughEngine engine;
    for (auto _ : state) {
        benchmark::DoNotOptimize(engine.Decode(parent.ReadPacket()));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(DecodeDirectly);

} // namespace
