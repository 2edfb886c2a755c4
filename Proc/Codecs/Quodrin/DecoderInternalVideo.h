#pragma once

#include <Proc/Codecs/Quodrin/DecoderHelperVideo.h>
#include <Proc/Codecs/Quodrin/DecoderInternal.h>

#include <Korvel/Proc/Effects.h>
#include <Korvel/Proc/IData.h>
#include <Korvel/Proc/Settings.h>
#include <Korvel/Proc/Streams.h>

#include <boost/intrusive_ptr.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace Korvel::Proc::Codec {

// Base of every video engine. Decode is built once here on top of the engine's DecodeInternal:
// the codec helper filters packets, each frame is held back until the next one gives it a
// duration, frames that end at or before the last reset position are dropped, and the frames
// handed out go through the deinterlacer and the frame uploader. The grid-decoder library is
// built against this declaration: the virtual operations and the fields keep their order.
class DecoderInternalVideo : public DecoderInternal<IStreamVideoDecoder> {
public:
    explicit DecoderInternalVideo(const boost::intrusive_ptr<const IEffectFactory>& effectFactory);
    ~DecoderInternalVideo() override;

    // Chooses the codec helper once OpenInternal has succeeded.
    bool Open(const boost::intrusive_ptr<const Conf::IFormatCodecVideo>& format,
              const std::vector<std::string>& implNames) override;
    // Takes a SettingsVideoDecoder (std::bad_cast otherwise): switches the uploader by the
    // settings and the input's colour depth, then opens again.
    void ApplySettings(const Settings& settings) override;
    // Forgets the held and deinterlaced frames and tells the helper.
    void Reset(std::int64_t position) override;
    // Forgets the held and deinterlaced frames; the helper and the reset position stay.
    void Flush() override;
    boost::intrusive_ptr<IDataVideo> Decode(const boost::intrusive_ptr<IDataPacket>& packet) override;

    // One decoded frame with its time stamp, or null when none is ready; for a null packet, what
    // the decoder still holds, null once it is empty.
    virtual boost::intrusive_ptr<IDataVideo> DecodeInternal(const boost::intrusive_ptr<IDataPacket>& packet) = 0;

    boost::intrusive_ptr<IOneInputEffectVideo> m_deinterlacer;
    boost::intrusive_ptr<IFrameUploaderVideo> m_frameUploader;
    boost::intrusive_ptr<DecoderHelperVideo> m_helper;
    boost::intrusive_ptr<IDataVideo> m_deinterlaceInput;
    boost::intrusive_ptr<IDataVideo> m_heldFrame;

protected:
    // The helper's correction, then the deinterlacer (when deinterlacing is on) and the
    // uploader. Leaves the frame null when the deinterlacer holds it back.
    void PostProcessFrame(boost::intrusive_ptr<IDataVideo>& frame);
    // On: makes the uploader unless there is one; off: drops it.
    void EnableFrameUploader(bool on);

private:
    void ForgetFrames();
    // A frame to hand out; the first one after dropped frames primes the deinterlacer with the
    // frame dropped just before it, so that its picture is the one a decode from the start gives.
    void PostProcessKeptFrame(boost::intrusive_ptr<IDataVideo>& frame);
    // PostProcessFrame, with the primer (when not null) given to the deinterlacer first; what
    // the deinterlacer answers for the primer lies before the position and is thrown away.
    void PostProcess(boost::intrusive_ptr<IDataVideo>& frame, const boost::intrusive_ptr<IDataVideo>& primer);
    // One frame period at the input's frame rate, or the frame's own duration without a rate.
    void GiveLastFrameDuration(IDataVideo& frame) const;

    // The last frame dropped before the position while an uploader exists; cleared when the
    // next kept frame takes it, and by Reset and Flush.
    boost::intrusive_ptr<IDataVideo> m_primer;
};

} // namespace Korvel::Proc::Codec
