/*
 * Shared implementation name strings, declared extern: static initialisers in other source files
 * may run before they are constructed.
 */
#pragma once

#include <Korvel/Api.h>

#include <string>

namespace Korvel::Proc::ImplNames {

KORVEL_API extern const std::string DEFAULT;
KORVEL_API extern const std::string FFMPEG;
KORVEL_API extern const std::string FFMPEG_FDK;
KORVEL_API extern const std::string LIBHEIF;
KORVEL_API extern const std::string DIRECTX;
KORVEL_API extern const std::string NVDEC;

} // namespace Korvel::Proc::ImplNames
