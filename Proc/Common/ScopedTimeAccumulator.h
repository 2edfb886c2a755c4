#pragma once

#include <chrono>

namespace Korvel::Proc {

// Adds the steady-clock time from its construction to its destruction to a counter, also when
// the scope is left by an exception.
class ScopedTimeAccumulator {
public:
    explicit ScopedTimeAccumulator(std::chrono::nanoseconds* counter) noexcept
        : m_counter(counter), m_start(std::chrono::steady_clock::now())
    {
    }
    ScopedTimeAccumulator(const ScopedTimeAccumulator&) = delete;
    ScopedTimeAccumulator& operator=(const ScopedTimeAccumulator&) = delete;
    ~ScopedTimeAccumulator()
    {
        *m_counter += std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - m_start);
    }

private:
    std::chrono::nanoseconds* m_counter;
    std::chrono::steady_clock::time_point m_start;
};

} // namespace Korvel::Proc
