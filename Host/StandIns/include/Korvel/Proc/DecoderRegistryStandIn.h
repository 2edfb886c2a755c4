#pragma once

#include <Korvel/Api.h>
#include <Korvel/Proc/DecoderRegistry.h>

#include <boost/intrusive_ptr.hpp>

#include <mutex>
#include <string>
#include <vector>

namespace Korvel::Proc::StandIns {

// The host's decoder registry: keeps the creators, answers which one serves a codec and an
// implementation, and records every call in order.
class KORVEL_API DecoderRegistry final : public IDecoderRegistry {
public:
    struct Call {
        enum class Kind { Creator, Implementation };

        Kind kind = Kind::Creator;
        std::string codecTextId;
        std::string implName;
        // Implementation calls only.
        MediaType mediaType = MediaType::Unknown;

        bool operator==(const Call&) const = default;
    };

    // Refuses a null creator.
    bool RegisterCreator(const boost::intrusive_ptr<IDecoderCreator>& creator) override;
    bool RegisterImplementation(const std::string& implName, MediaType mediaType,
                                const std::string& codecTextId) override;

    // The creator registered last whose own codec identifier and implementation name these are;
    // null when there is none.
    boost::intrusive_ptr<IDecoderCreator> FindCreator(const std::string& codecTextId,
                                                      const std::string& implName) const;
    bool IsImplementationRegistered(const std::string& implName, MediaType mediaType,
                                    const std::string& codecTextId) const;
    // In registration order; valid as long as the registry. Taking no reference, they leave the
    // creators' counts as the registry holds them.
    std::vector<const IDecoderCreator*> GetCreators() const;
    std::vector<Call> GetCalls() const;

private:
    mutable std::mutex m_mutex;
    std::vector<boost::intrusive_ptr<IDecoderCreator>> m_creators;
    std::vector<Call> m_calls;
};

} // namespace Korvel::Proc::StandIns
