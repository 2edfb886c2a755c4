#pragma once

#include <Korvel/Api.h>
#include <Korvel/Core/Property.h>

#include <cstdint>
#include <string>

namespace Korvel::Proc::Statistics {

// What a stream reports about itself; field order is the host's.
struct StatisticInfo {
    std::string name;
    std::int64_t processingTimeNs = 0;
    std::int64_t processedCount = 0;
    std::uint32_t kind = 0;
    std::uint32_t mediaType = 0;
    std::string implName;
};

// Keys of the node that MakeStatistics builds.
struct KORVEL_API StatisticKeys {
    static const std::string PROCESSING_TIME;
    static const std::string PROCESSED_COUNT;
    static const std::string KIND;
    static const std::string MEDIA_TYPE;
    static const std::string IMPL_NAME;
};

// A node named after the stream, with one child per field.
KORVEL_API Core::Property MakeStatistics(const StatisticInfo& info);

} // namespace Korvel::Proc::Statistics
