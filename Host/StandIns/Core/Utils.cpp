/*
 * Converts nanoseconds to fractional seconds: 1,500,000,000 gives 1.5.
 */
#include <Korvel/Core/Utils.h>

namespace Korvel::Core::Utils {

double ToFPSeconds(const std::chrono::nanoseconds& duration)
{
    return std::chrono::duration<double>(duration).count();
}

} // namespace Korvel::Core::Utils
