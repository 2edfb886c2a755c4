// Throughput of the ADTS header reader on a real header.

#include <Proc/CodecParsers/AACCodecParser.h>

#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>

namespace {

void ReadADTSHeader(benchmark::State& state)
{
    // LC, 44100 Hz, stereo, no CRC, frame length 371.
    constexpr std::array<std::uint8_t, 7> kHeader{0xFF, 0xF1, 0x50, 0x80, 0x2E, 0x7F, 0xFC};
    for (auto _ : state) {
        benchmark::DoNotOptimize(Korvel::Proc::DataToADTSHeader(kHeader.data(), kHeader.size()));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(ReadADTSHeader);

} // namespace
