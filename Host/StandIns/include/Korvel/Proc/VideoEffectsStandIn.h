#pragma once

#include <Korvel/Core/RefCountedObject.h>
#include <Korvel/Proc/Effects.h>

#include <boost/intrusive_ptr.hpp>

#include <functional>
#include <mutex>
#include <vector>

namespace Korvel::Proc::StandIns {

// The host's deinterlacer: libavfilter's yadif, one frame out per frame in. It holds its first
// input back; every later input releases the previous one, deinterlaced, with that frame's time
// stamp and duration. What the factory makes for SettingsDeinterlace::CLASS_ID.
KORVEL_API boost::intrusive_ptr<IOneInputEffectVideo> CreateDeinterlacer();

// There is no graphics card here: the uploader passes frames on unchanged. What it offers as
// output formats and how it adjusts the output description are set by tests. What the factory
// makes for SettingsFrameUploader::CLASS_ID.
class KORVEL_API FrameUploaderStandIn : public IFrameUploaderVideo {
public:
    using FormatAdjustment = std::function<void(boost::intrusive_ptr<Conf::IFormatCodecVideo>&)>;

    static boost::intrusive_ptr<FrameUploaderStandIn> Create();

    void SetCandidatePixelFormats(std::vector<PixFmt> formats);
    void SetFormatAdjustment(FormatAdjustment adjustment);
    int GetProcessedCount() const;

    void ResetEffect() override;
    void Process(boost::intrusive_ptr<IDataVideo>& data) override;
    std::vector<PixFmt> GetCandidatePixelFormats() override;
    void AdjustFormatCodec(boost::intrusive_ptr<Conf::IFormatCodecVideo>& format) override;

protected:
    FrameUploaderStandIn() = default;

private:
    mutable std::mutex m_mutex;
    std::vector<PixFmt> m_candidates;
    FormatAdjustment m_adjustment;
    int m_processed = 0;
};

} // namespace Korvel::Proc::StandIns
