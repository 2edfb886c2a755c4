#pragma once

#include <Korvel/FF/CodecTables.h>

#include <optional>
#include <string>

namespace Korvel::FF::StandIns {

// A host whose wrapper library knows a codec by another text than FFmpeg's name: CodecIDToTextID
// gives textId for codecId from now on; nullopt gives FFmpeg's name back. The codec tables and
// CodecIDFromTextID stay as they are, so that the text may map back to another identifier, or to
// none.
KORVEL_API void SetCodecTextID(AVCodecID codecId, std::optional<std::string> textId);

} // namespace Korvel::FF::StandIns
