#pragma once

#include <string>

namespace QuodrinTools {

// Says once on stderr when a packet of stream fileIndex of the file, a text subtitle stream, is
// not UTF-8: FFmpeg refuses such text unless its character set is named. Other streams pass
// unread.
void WarnIfTextIsNotUTF8(const std::string& path, int fileIndex);

} // namespace QuodrinTools
