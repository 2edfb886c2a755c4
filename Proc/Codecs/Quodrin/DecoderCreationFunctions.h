#pragma once

#include <Korvel/Proc/Effects.h>
#include <Korvel/Proc/Streams.h>

#include <boost/intrusive_ptr.hpp>

#include <string>
#include <vector>

namespace Korvel::Proc::Codec {

// What the registered creators run: each makes its FFmpeg engine and hands it to the decoder
// stream of its kind. The implementation names and the effect factory pass on unchanged; an
// engine that nothing took is deleted before the function returns, also when it raises.

boost::intrusive_ptr<IStreamVideo>
CreateFFMPEGVideoDecoder(const boost::intrusive_ptr<IStreamRaw>& rawStream,
                         const boost::intrusive_ptr<const IEffectFactory>& effectFactory,
                         const std::vector<std::string>& implNames);

boost::intrusive_ptr<IStreamAudio>
CreateFFMPEGAudioDecoder(const boost::intrusive_ptr<IStreamRaw>& rawStream,
                         const boost::intrusive_ptr<const IEffectFactory>& effectFactory,
                         const std::vector<std::string>& implNames);

// The same steps as CreateFFMPEGAudioDecoder; the engine runs as the implementation asked for
// first, ImplNames::FFMPEG_FDK.
boost::intrusive_ptr<IStreamAudio>
CreateFFMPEGFDKAudioDecoder(const boost::intrusive_ptr<IStreamRaw>& rawStream,
                            const boost::intrusive_ptr<const IEffectFactory>& effectFactory,
                            const std::vector<std::string>& implNames);

boost::intrusive_ptr<IStreamSubtitle>
CreateFFMPEGSubtitleDecoder(const boost::intrusive_ptr<IStreamRaw>& rawStream,
                            const boost::intrusive_ptr<const IEffectFactory>& effectFactory,
                            const std::vector<std::string>& implNames);

} // namespace Korvel::Proc::Codec
