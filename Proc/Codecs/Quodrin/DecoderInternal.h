#pragma once

#include <Proc/Common/StreamTraits.h>

#include <Korvel/Core/Property.h>
#include <Korvel/Proc/Effects.h>
#include <Korvel/Proc/IData.h>
#include <Korvel/Proc/Settings.h>

#include <boost/intrusive_ptr.hpp>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace Korvel::Proc::Codec {

// A decoder engine: turns the packets of one elementary stream into decoded items. A decoder
// stream owns exactly one and drives it through these operations; the engine never calls
// back into the stream. The grid-decoder library is built against this declaration, so the
// virtual operations and the fields keep their order.
template <class X>
class DecoderInternal {
public:
    using Format = typename StreamTraits<X>::Format;
    using Item = typename StreamTraits<X>::Item;
    using ItemPtr = boost::intrusive_ptr<Item>;

    explicit DecoderInternal(const boost::intrusive_ptr<const IEffectFactory>& effectFactory)
        : m_effectFactory(effectFactory)
    {
    }
    DecoderInternal(const DecoderInternal&) = delete;
    DecoderInternal& operator=(const DecoderInternal&) = delete;

    virtual ~DecoderInternal() = default;

    // The first implementation name is the one asked for; it is stored before OpenInternal
    // runs and stays when that fails.
    virtual bool Open(const boost::intrusive_ptr<const Format>& format, const std::vector<std::string>& implNames)
    {
        m_formatCodec = format;
        if (implNames.empty()) {
            return false;
        }
        m_implName = implNames.front();
        return OpenInternal();
    }

    virtual void ApplySettings(const Settings& /*settings*/) {}

    // Writes what the engine produces into a fresh clone of the input description.
    virtual void UpdateFormatCodec(const boost::intrusive_ptr<Format>& format) = 0;

    // Drops everything held from before the reset.
    virtual void Reset(std::int64_t position) { m_position = position; }

    virtual void Flush() {}

    virtual std::string GetImplName() { return m_implName; }

    // At most one item per call. Null for a real packet: nothing ready yet, or the packet was
    // dropped. A null packet ends the input: what is still held comes out one per call, and a
    // null result then means nothing is left.
    virtual ItemPtr Decode(const boost::intrusive_ptr<IDataPacket>& packet) = 0;

    virtual void AddStatistics(Core::Property& /*statistics*/) {}

    virtual bool OpenInternal() = 0;

    boost::intrusive_ptr<const IEffectFactory> m_effectFactory;
    boost::intrusive_ptr<const Format> m_formatCodec;
    std::string m_implName;
    std::int64_t m_position = 0;
    std::int64_t m_endTime = std::numeric_limits<std::int64_t>::min();
    boost::intrusive_ptr<IRefCountable> m_parentObject;
};

} // namespace Korvel::Proc::Codec
