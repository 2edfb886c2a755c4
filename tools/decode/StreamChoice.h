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

// Whether the demuxer gives at least one packet of the stream (an index among all streams of the
// file). Raises std::runtime_error when the file cannot be opened.
bool StreamHasPackets(const std::string& path, int fileIndex);

} // namespace QuodrinTools
