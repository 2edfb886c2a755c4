#pragma once

#include <Korvel/FF/SafeBuffer.h>

namespace Korvel::FF::StandIns {

// Our FFmpeg build has no hardware device type. This makes a buffer that SafeBuffer takes for a
// device whose frames have the given constraints; nothing can decode on it, so it may only be
// attached to a codec context whose pixel-format negotiation drops it again. The caller owns
// the returned reference (av_buffer_unref, or hand it to a context's hw_device_ctx).
KORVEL_API AVBufferRef* CreateStandInDevice(const HWFramesConstraints& constraints);

// Whether the buffer is one that CreateStandInDevice made (and it is still referenced).
KORVEL_API bool IsStandInDevice(const AVBufferRef* buffer);

} // namespace Korvel::FF::StandIns
