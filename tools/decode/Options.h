#pragma once

#include <cstdint>
#include <optional>
#include <string>

extern "C" {
#include <libavutil/avutil.h>
}

namespace QuodrinTools {

struct StreamSelector {
    // An index among all streams of the file, or the Nth stream of a media type.
    std::optional<int> fileIndex;
    AVMediaType type = AVMEDIA_TYPE_UNKNOWN;
    int indexOfType = 0;
};

struct DecodeOptions {
    std::string path;
    // None: the file's first video, audio or subtitle stream.
    std::optional<StreamSelector> stream;
    std::string implName;
    // Microseconds.
    std::optional<std::int64_t> seek;
    std::optional<std::int64_t> count;
    bool checksums = true;
    std::string pluginPath;
    // The character set of a text subtitle stream (an iconv name); empty: as the file says.
    std::string subCharset;
};

// Raises std::invalid_argument with a message for the user.
DecodeOptions ParseOptions(int argc, char** argv);

const char* UsageText();

} // namespace QuodrinTools
