#pragma once

#include <Korvel/Api.h>
#include <Korvel/Core/RefCountable.h>
#include <Korvel/Proc/Effects.h>
#include <Korvel/Proc/Streams.h>

#include <boost/intrusive_ptr.hpp>

#include <string>
#include <vector>

namespace Korvel::Proc {

// What a registered implementation serves: a codec text identifier and an implementation name.
class KORVEL_API IImplInfo : public IRefCountable {
public:
    IImplInfo(const IImplInfo&) = delete;
    IImplInfo& operator=(const IImplInfo&) = delete;

    const std::string& GetId() const;
    const std::string& GetImplName() const;

protected:
    IImplInfo(const std::string& codecId, const std::string& implName);
    ~IImplInfo() override;

private:
    std::string m_id;
    std::string m_implName;
};

// Makes decoder streams of one codec and implementation over raw packet streams.
class KORVEL_API IDecoderCreator : public IImplInfo {
public:
    virtual bool IsAvailable() const = 0;
    // Whether the creator declares itself compatible with the implementation name.
    virtual bool SupportsImpl(const std::string& implName) const = 0;
    // The first of implNames is the implementation asked for.
    virtual boost::intrusive_ptr<IStream> Create(const boost::intrusive_ptr<IStreamRaw>& rawStream,
                                                 const boost::intrusive_ptr<const IEffectFactory>& effectFactory,
                                                 const std::vector<std::string>& implNames) const = 0;

    // The registry may prefer such a creator over others for the same codec.
    bool IsPreferred() const;

protected:
    IDecoderCreator(const std::string& codecId, const std::string& implName, bool preferred);
    ~IDecoderCreator() override;

private:
    bool m_preferred;
};

} // namespace Korvel::Proc
