#pragma once

#include <Korvel/Api.h>
#include <Korvel/Proc/Streams.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Korvel::Proc::Visitors {

// Settings of the whole processing pipeline that streams pick up while they are visited.
struct PipelineConfiguration {
    std::optional<bool> fastSeek;
};

// Runs the host's standard visitors on one stream: the visitor sees the stream, and when it
// carries a pipeline configuration, *configuration is pointed at it.
KORVEL_API void ProcessStandartVisitors(IStreamVisitor& visitor, const std::string& streamName,
                                        IStreamVideoDecoder* videoDecoder,
                                        std::weak_ptr<PipelineConfiguration>* configuration);

// A visitor that carries a pipeline configuration and records the streams it saw.
class KORVEL_API PipelineConfigurationVisitor : public IStreamVisitor {
public:
    explicit PipelineConfigurationVisitor(std::shared_ptr<PipelineConfiguration> configuration);

    void VisitStream(const std::string& name, IStreamVideoDecoder* videoDecoder) override;
    std::shared_ptr<PipelineConfiguration> GetPipelineConfiguration() const override;

    const std::vector<std::string>& GetVisitedStreams() const noexcept { return m_visited; }

private:
    std::shared_ptr<PipelineConfiguration> m_configuration;
    std::vector<std::string> m_visited;
};

} // namespace Korvel::Proc::Visitors
