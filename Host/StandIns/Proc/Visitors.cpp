/*
 * Presents a stream to a visitor and hands back the pipeline configuration that visitor carries.
 * The visitor implemented here records the names it is shown and returns the configuration it was
 * built with.
 */
#include <Korvel/Proc/Visitors.h>

namespace Korvel::Proc::Visitors {

void ProcessStandartVisitors(IStreamVisitor& visitor, const std::string& streamName,
                             IStreamVideoDecoder* videoDecoder, std::weak_ptr<PipelineConfiguration>* configuration)
{
    visitor.VisitStream(streamName, videoDecoder);
    // The output pointer is optional, and its target keeps its old value when the visitor carries
    // nothing.
    if (configuration != nullptr) {
        if (auto carried = visitor.GetPipelineConfiguration()) {
            *configuration = carried;
        }
    }
}

PipelineConfigurationVisitor::PipelineConfigurationVisitor(std::shared_ptr<PipelineConfiguration> configuration)
    : m_configuration(std::move(configuration))
{
}

void PipelineConfigurationVisitor::VisitStream(const std::string& name, IStreamVideoDecoder*)
{
    m_visited.push_back(name);
}

std::shared_ptr<PipelineConfiguration> PipelineConfigurationVisitor::GetPipelineConfiguration() const
{
    return m_configuration;
}

} // namespace Korvel::Proc::Visitors
