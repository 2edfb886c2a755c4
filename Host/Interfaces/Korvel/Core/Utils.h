#pragma once

#include <Korvel/Api.h>

#include <chrono>

namespace Korvel::Core::Utils {

// The duration in seconds.
KORVEL_API double ToFPSeconds(const std::chrono::nanoseconds& duration);

} // namespace Korvel::Core::Utils
