#pragma once

#include <Korvel/Conf/FormatCodec.h>

namespace Korvel::Conf {

// Blank descriptions: no codec identifier, no extradata, everything else at its default.
KORVEL_API boost::intrusive_ptr<IFormatCodecVideo> CreateFormatCodecVideo();
KORVEL_API boost::intrusive_ptr<IFormatCodecAudio> CreateFormatCodecAudio();
KORVEL_API boost::intrusive_ptr<IFormatCodecSubtitle> CreateFormatCodecSubtitle();

} // namespace Korvel::Conf
