/*
 * Tags streams, packets and decoder registrations with a media kind, printable through operator<<.
 */
#pragma once

#include <Korvel/Api.h>

#include <iosfwd>

namespace Korvel {

enum class MediaType : int {
    Unknown = 0,
    Video = 1,
    Audio = 2,
    Text = 3,
    Subtitle = 4,
};

KORVEL_API std::ostream& operator<<(std::ostream& out, MediaType type);

} // namespace Korvel
