#pragma once

#include <Korvel/Api.h>
#include <Korvel/Conf/FrameRestriction.h>
#include <Korvel/Conf/PixFmt.h>

#include <cstdint>
#include <string>
#include <vector>

namespace Korvel {

// What the NVIDIA card of this machine can decode.
class KORVEL_API NvidiaManager {
public:
    static NvidiaManager& Instance();

    NvidiaManager(const NvidiaManager&) = delete;
    NvidiaManager& operator=(const NvidiaManager&) = delete;

    // Frame size limits of the card's decoder for the codec (text identifier).
    Conf::FrameRestriction GetDecoderRestriction(const std::string& codecId) const;
    // The host pixel formats the card decodes for the codec.
    std::vector<PixFmt> GetDecoderSupportedPixFmts(const std::string& codecId) const;

    // The CUDA device to decode on; negative when the manager chose none.
    std::int32_t m_cudaDevice = -1;

private:
    NvidiaManager() = default;
};

} // namespace Korvel
