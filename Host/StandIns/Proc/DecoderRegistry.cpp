/*
 * Records decoder registrations under one mutex, in two lists that keep the order of the calls.
 * RegisterCreator adds to both the creators and the call log, while RegisterImplementation adds to
 * the log alone. FindCreator searches the creators, and IsImplementationRegistered searches the
 * log. Repeated registrations are kept, not merged.
 */
#include <Korvel/Proc/DecoderRegistryStandIn.h>

#include <algorithm>

namespace Korvel::Proc::StandIns {

bool DecoderRegistry::RegisterCreator(const boost::intrusive_ptr<IDecoderCreator>& creator)
{
    if (!creator) {
        return false;
    }
    const std::lock_guard lock(m_mutex);
    m_creators.push_back(creator);
    // This call is given no media type, so the log entry carries Unknown.
    m_calls.push_back({Call::Kind::Creator, creator->GetId(), creator->GetImplName(), MediaType::Unknown});
    return true;
}

bool DecoderRegistry::RegisterImplementation(const std::string& implName, MediaType mediaType,
                                             const std::string& codecTextId)
{
    const std::lock_guard lock(m_mutex);
    m_calls.push_back({Call::Kind::Implementation, codecTextId, implName, mediaType});
    return true;
}

boost::intrusive_ptr<IDecoderCreator> DecoderRegistry::FindCreator(const std::string& codecTextId,
                                                                   const std::string& implName) const
{
    const std::lock_guard lock(m_mutex);
    // Searches from the back, so the latest of several creators with the same id and name wins.
    const auto found = std::find_if(m_creators.rbegin(), m_creators.rend(), [&](const auto& creator) {
        return creator->GetId() == codecTextId && creator->GetImplName() == implName;
    });
    return found != m_creators.rend() ? *found : nullptr;
}

bool DecoderRegistry::IsImplementationRegistered(const std::string& implName, MediaType mediaType,
                                                 const std::string& codecTextId) const
{
    // Filled in the same way as the entry that RegisterImplementation logs, so the two can be
    // compared directly.
    const Call wanted{Call::Kind::Implementation, codecTextId, implName, mediaType};
    const std::lock_guard lock(m_mutex);
    return std::find(m_calls.begin(), m_calls.end(), wanted) != m_calls.end();
}

std::vector<const IDecoderCreator*> DecoderRegistry::GetCreators() const
{
    const std::lock_guard lock(m_mutex);
    std::vector<const IDecoderCreator*> creators;
    creators.reserve(m_creators.size());
    for (const auto& creator : m_creators) {
        // The raw pointers add no reference; they rely on the registry, or another owner, to keep
        // the creators alive.
        creators.push_back(creator.get());
    }
    return creators;
}

std::vector<DecoderRegistry::Call> DecoderRegistry::GetCalls() const
{
    const std::lock_guard lock(m_mutex);
    return m_calls;
}

} // namespace Korvel::Proc::StandIns
