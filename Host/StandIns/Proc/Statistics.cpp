/*
 * Turns one statistics record into a property node named after it, with one child per value under
 * a fixed key.
 */
#include <Korvel/Proc/Statistics.h>

namespace Korvel::Proc::Statistics {

const std::string StatisticKeys::PROCESSING_TIME = "ProcessingTimeNs";
const std::string StatisticKeys::PROCESSED_COUNT = "ProcessedCount";
const std::string StatisticKeys::KIND = "Kind";
const std::string StatisticKeys::MEDIA_TYPE = "MediaType";
const std::string StatisticKeys::IMPL_NAME = "ImplName";

Core::Property MakeStatistics(const StatisticInfo& info)
{
    Core::Property node(info.name);
    node.SetChild(StatisticKeys::PROCESSING_TIME, info.processingTimeNs);
    node.SetChild(StatisticKeys::PROCESSED_COUNT, info.processedCount);
    // Brace initialisation compiles only if the value converts to 64 bits without narrowing, so
    // nothing can be cut off here.
    node.SetChild(StatisticKeys::KIND, std::int64_t{info.kind});
    node.SetChild(StatisticKeys::MEDIA_TYPE, std::int64_t{info.mediaType});
    node.SetChild(StatisticKeys::IMPL_NAME, info.implName);
    return node;
}

} // namespace Korvel::Proc::Statistics
