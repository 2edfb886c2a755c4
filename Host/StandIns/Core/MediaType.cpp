/*
 * Prints a media type as its integer value, not a name.
 */
#include <Korvel/MediaType.h>

#include <ostream>

namespace Korvel {

std::ostream& operator<<(std::ostream& out, MediaType type)
{
    return out << static_cast<int>(type);
}

} // namespace Korvel
