#pragma once

#include <Korvel/Proc/Streams.h>

namespace Korvel::Proc {

// The read interface, item type and format type that go with each typed decoder stream.
template <class X>
struct StreamTraits;

template <>
struct StreamTraits<IStreamVideoDecoder> {
    using ReadInterface = IStreamVideo;
    using Item = IDataVideo;
    using Format = Conf::IFormatCodecVideo;
};

template <>
struct StreamTraits<IStreamAudio> {
    using ReadInterface = IStreamAudio;
    using Item = IDataAudio;
    using Format = Conf::IFormatCodecAudio;
};

template <>
struct StreamTraits<IStreamSubtitle> {
    using ReadInterface = IStreamSubtitle;
    using Item = IDataSubtitle;
    using Format = Conf::IFormatCodecSubtitle;
};

} // namespace Korvel::Proc
