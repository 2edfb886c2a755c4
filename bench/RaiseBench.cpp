// Cost of raising a failure and catching it, as a stream of corrupt packets does once per packet.

#include <Korvel/Exceptions/ProcExceptions.h>
#include <Korvel/Exceptions/Raise.h>

#include <benchmark/benchmark.h>

#include <string>

namespace {

using namespace Korvel;

// Depth frames between the catch and the throw site.
template <int Depth>
[[gnu::noinline]] void RaiseDecoderFailure()
{
    if constexpr (Depth == 0) {
        RaiseException<Proc::DecoderException>(KORVEL_SOURCE_LOCATION("bench"), "bad packet");
    } else {
        RaiseDecoderFailure<Depth - 1>();
        benchmark::ClobberMemory();
    }
}

template <int Depth>
[[gnu::noinline]] void ThrowPlain()
{
    if constexpr (Depth == 0) {
        throw std::string("bad packet");
    } else {
        ThrowPlain<Depth - 1>();
        benchmark::ClobberMemory();
    }
}

template <int Depth>
void RaiseAndCatchDecoderException(benchmark::State& state)
{
    for (auto _ : state) {
        try {
            RaiseDecoderFailure<Depth>();
        } catch (const Proc::DecoderException& exception) {
            benchmark::DoNotOptimize(&exception);
        }
    }
}
BENCHMARK_TEMPLATE(RaiseAndCatchDecoderException, 1);
BENCHMARK_TEMPLATE(RaiseAndCatchDecoderException, 16);

// The floor: a plain throw over the same frames, without error information or call stack.
template <int Depth>
void ThrowAndCatchPlain(benchmark::State& state)
{
    for (auto _ : state) {
        try {
            ThrowPlain<Depth>();
        } catch (const std::string& exception) {
            benchmark::DoNotOptimize(&exception);
        }
    }
}
BENCHMARK_TEMPLATE(ThrowAndCatchPlain, 1);
BENCHMARK_TEMPLATE(ThrowAndCatchPlain, 16);

// The call-stack text alone, which every raise takes.
void CallStackText(benchmark::State& state)
{
    for (auto _ : state) {
        benchmark::DoNotOptimize(GetCallStack());
    }
}
BENCHMARK(CallStackText);

} // namespace
