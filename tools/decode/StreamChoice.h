#pragma once

#include "Options.h"

#include <optional>
#include <string>

extern "C" {
#include <libavutil/avutil.h>
}

namespace QuodrinTools {

struct ChosenStream {
    AVMediaType type = AVMEDIA_TYPE_UNKNOWN;
    // Counted among the streams of that type, as the packet source counts them.
    int indexOfType = 0;
    int fileIndex = 0;
};

// Looks the streams of the file up. Raises std::runtime_error when the file cannot be read or
// has no such stream.
ChosenStream ChooseStream(const std::string& path, const std::optional<StreamSelector>& selector);

} // namespace QuodrinTools
