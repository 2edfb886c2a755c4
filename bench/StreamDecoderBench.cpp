// Cost of the decoder stream template per delivered item, over an engine that does no work.

#include "Codecs/ScriptedEngine.h"
#include "Support/FakeItems.h"
#include "Support/FakeRawStream.h"

#include <Proc/Codecs/CodecBase/StreamDecoderBaseImpl.h>

#include <Korvel/Core/RefCountedObject.h>
#include <Korvel/Proc/ImplNames.h>

#include <benchmark/benchmark.h>

#include <memory>

namespace {

using namespace Korvel;
using namespace Korvel::Proc;

using Engine = QuodrinTest::ScriptedEngine<IStreamAudio, QuodrinTest::FakeAudioBlock>;

constexpr std::int64_t kPackets = 4096;
constexpr std::int64_t kPacketDuration = 1000;

// 1 ms packets, each decoded into one block of the same times; the input starts again when it
// runs out.
boost::intrusive_ptr<QuodrinTest::FakeRawStream> MakeParent(Engine& engine)
{
    boost::intrusive_ptr<QuodrinTest::FakeRawStream> parent = new QuodrinTest::FakeRawStream();
    parent->recordCalls = false;
    engine.recordCalls = false;
    for (std::int64_t i = 0; i < kPackets; ++i) {
        const std::int64_t time = i * kPacketDuration;
        parent->AddPacket(time, kPacketDuration);
        engine.script[time] = QuodrinTest::EngineStep{{{time, kPacketDuration}}, false};
    }
    return parent;
}

class AudioStreamImpl : public Codec::StreamDecoderImpl<IStreamAudio> {
public:
    using StreamDecoderImpl::StreamDecoderImpl;
    ItemPtr DuplicateDataAtBeginStream(const ItemPtr&, const std::int64_t&) override { return nullptr; }
};

void ReadThroughTemplate(benchmark::State& state)
{
    auto owned = std::make_unique<Engine>();
    const auto parent = MakeParent(*owned);
    std::unique_ptr<Codec::DecoderInternal<IStreamAudio>> engine(owned.release());
    boost::intrusive_ptr<IStreamAudio> stream =
        new RefCounted<AudioStreamImpl>(parent, engine, std::vector<std::string>{ImplNames::FFMPEG});
    for (auto _ : state) {
        auto item = stream->Read();
        if (!item) {
            state.PauseTiming();
            stream->Seek(0, nullptr);
            state.ResumeTiming();
        }
        benchmark::DoNotOptimize(item);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(ReadThroughTemplate);

// The same packets and engine called directly: the baseline the template adds to.
void DecodeDirectly(benchmark::State& state)
{
    Engine engine;
    const auto parent = MakeParent(engine);
    for (auto _ : state) {
        auto packet = parent->ReadPacket();
        if (!packet) {
            state.PauseTiming();
            parent->nextPacket = 0;
            state.ResumeTiming();
        }
        benchmark::DoNotOptimize(engine.Decode(packet));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(DecodeDirectly);

} // namespace
