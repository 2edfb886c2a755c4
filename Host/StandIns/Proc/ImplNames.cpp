/*
 * Defines the text names under which implementations are told apart, as shared constants in one
 * namespace.
 */
#include <Korvel/Proc/ImplNames.h>

namespace Korvel::Proc::ImplNames {

const std::string DEFAULT = "Default";
const std::string FFMPEG = "FFmpeg";
const std::string FFMPEG_FDK = "FFmpegFdk";
const std::string LIBHEIF = "LibHeif";
const std::string DIRECTX = "DirectX";
const std::string NVDEC = "Nvdec";

} // namespace Korvel::Proc::ImplNames
