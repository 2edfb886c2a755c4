/*
 * Wraps a decoder-making function, together with a codec id and an implementation name, in a
 * reference-counted creator object. The factory template at the end builds the creator and hides
 * its class behind the interface. A Create call passes two checks, each raising DecoderException
 * on failure, before it reaches the stored function. The creator's own members stay constant after
 * construction.
 */
#include <Proc/Codecs/CodecBase/DecoderCreatorsDefault.h>

#include <Korvel/Core/RefCountedObject.h>
#include <Korvel/Exceptions/ProcExceptions.h>
#include <Korvel/Exceptions/Raise.h>

#include <unordered_set>

namespace Korvel::Proc::Codec {
namespace {

constexpr const char* kSourceFile = "Proc/Codecs/CodecBase/DecoderCreatorsDefault";

template <class X>
class DecoderCreator final : public RefCounted<IDecoderCreator> {
public:
    DecoderCreator(const std::string& codecId, const std::string& implName, bool preferred,
                   const std::vector<std::string>& compatibleImpls, const DecoderCreationFunction<X>& create)
        : RefCounted<IDecoderCreator>(codecId, implName, preferred),
          m_compatibleImpls(compatibleImpls.begin(), compatibleImpls.end()),
          m_create(create)
    {
    }

    bool IsAvailable() const override { return static_cast<bool>(m_create); }

    // Looks only in the given list; the creator's own name is not added. With implName "a" and
    // compatibleImpls {"b"}, this is true for "b" and false for "a", while Create accepts {"a"}
    // and raises for {"b"}.
    bool SupportsImpl(const std::string& implName) const override { return m_compatibleImpls.contains(implName); }

    boost::intrusive_ptr<IStream> Create(const boost::intrusive_ptr<IStreamRaw>& rawStream,
                                         const boost::intrusive_ptr<const IEffectFactory>& effectFactory,
                                         const std::vector<std::string>& implNames) const override
    {
        // Must come before the call below: an empty std::function would throw
        // std::bad_function_call, which carries no codec tags.
        if (!IsAvailable()) {
            Raise("Trying to create nonexistent decoder");
        }
        // Only the creator's own name passes, whatever the compatible set holds; an empty list
        // asks for no implementation at all.
        if (implNames.empty() || implNames.front() != GetImplName()) {
            Raise("Trying to create decoder with invalid implementation");
        }
        // The whole list is passed on, own name first. The returned pointer to X converts to
        // IStream, so X must derive from it.
        return m_create(rawStream, effectFactory, implNames);
    }

private:
    [[noreturn]] void Raise(const char* message) const
    {
        // Names Create as the origin, since the location would otherwise be this helper.
        RaiseException<DecoderException>(KORVEL_SOURCE_LOCATION_AS(kSourceFile, "Create"), message,
                                         TagCodecID(GetId()), TagCodecImlp(GetImplName()));
    }

    const std::unordered_set<std::string> m_compatibleImpls;
    const DecoderCreationFunction<X> m_create;
};

} // namespace

template <class X>
boost::intrusive_ptr<IDecoderCreator> MakeDecoderCreator(const std::string& codecId, const std::string& implName,
                                                         bool preferred,
                                                         const std::vector<std::string>& compatibleImpls,
                                                         const DecoderCreationFunction<X>& create)
{
    return boost::intrusive_ptr<IDecoderCreator>(
        new DecoderCreator<X>(codecId, implName, preferred, compatibleImpls, create));
}

// The template's body is visible only here, so another stream kind needs an instantiation here and
// its extern declaration in the header, or callers fail to link.
template boost::intrusive_ptr<IDecoderCreator>
MakeDecoderCreator<IStreamVideo>(const std::string&, const std::string&, bool, const std::vector<std::string>&,
                                 const DecoderCreationFunction<IStreamVideo>&);
template boost::intrusive_ptr<IDecoderCreator>
MakeDecoderCreator<IStreamAudio>(const std::string&, const std::string&, bool, const std::vector<std::string>&,
                                 const DecoderCreationFunction<IStreamAudio>&);
template boost::intrusive_ptr<IDecoderCreator>
MakeDecoderCreator<IStreamSubtitle>(const std::string&, const std::string&, bool, const std::vector<std::string>&,
                                    const DecoderCreationFunction<IStreamSubtitle>&);

} // namespace Korvel::Proc::Codec
