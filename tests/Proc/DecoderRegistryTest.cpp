#include <Korvel/Core/RefCountedObject.h>
#include <Korvel/Proc/DecoderRegistryStandIn.h>
#include <Korvel/Proc/ImplNames.h>

#include <gtest/gtest.h>

namespace {

using namespace Korvel;
using namespace Korvel::Proc;
using Call = StandIns::DecoderRegistry::Call;

// A creator with nothing behind it but its codec and name. Create returns null, so it serves for
// registration and lookup, not for decoding.
class NamedCreator final : public RefCounted<IDecoderCreator> {
public:
    NamedCreator(const std::string& codecId, const std::string& implName)
        : RefCounted<IDecoderCreator>(codecId, implName, false)
    {
    }

    bool IsAvailable() const override { return true; }
    bool SupportsImpl(const std::string& implName) const override { return implName == GetImplName(); }
    boost::intrusive_ptr<IStream> Create(const boost::intrusive_ptr<IStreamRaw>&,
                                         const boost::intrusive_ptr<const IEffectFactory>&,
                                         const std::vector<std::string>&) const override
    {
        return nullptr;
    }
};

TEST(DecoderRegistryStandIn, KeepsCreatorsAndFindsThemByCodecAndOwnName)
{
    StandIns::DecoderRegistry registry;
    const boost::intrusive_ptr<IDecoderCreator> first(new NamedCreator("aac", ImplNames::FFMPEG));
    const boost::intrusive_ptr<IDecoderCreator> fdk(new NamedCreator("aac", ImplNames::FFMPEG_FDK));
    // Same codec and name as the first creator but another object, to show which of the two a
    // lookup returns.
    const boost::intrusive_ptr<IDecoderCreator> again(new NamedCreator("aac", ImplNames::FFMPEG));
    EXPECT_TRUE(registry.RegisterCreator(first));
    EXPECT_TRUE(registry.RegisterImplementation(ImplNames::FFMPEG, MediaType::Audio, "aac"));
    EXPECT_TRUE(registry.RegisterCreator(fdk));
    EXPECT_TRUE(registry.RegisterCreator(again));
    // A null creator is refused, and the refusal leaves no entry in the call log compared below.
    EXPECT_FALSE(registry.RegisterCreator(nullptr));

    // One reference is held by the local variable and one by the registry, even though a later
    // creator has taken over the same codec and name.
    EXPECT_EQ(first->GetRefCount(), 2u);
    // The latest registration wins a lookup.
    EXPECT_EQ(registry.FindCreator("aac", ImplNames::FFMPEG), again);
    EXPECT_EQ(registry.FindCreator("aac", ImplNames::FFMPEG_FDK), fdk);
    EXPECT_FALSE(registry.FindCreator("aac", ImplNames::LIBHEIF));
    EXPECT_FALSE(registry.FindCreator("mp3", ImplNames::FFMPEG));

    EXPECT_TRUE(registry.IsImplementationRegistered(ImplNames::FFMPEG, MediaType::Audio, "aac"));
    // The media type is part of the key here, unlike in FindCreator, and registering a creator
    // does not register its implementation: the next check fails for a name that has a creator.
    EXPECT_FALSE(registry.IsImplementationRegistered(ImplNames::FFMPEG, MediaType::Video, "aac"));
    EXPECT_FALSE(registry.IsImplementationRegistered(ImplNames::FFMPEG_FDK, MediaType::Audio, "aac"));

    const std::vector<Call> expected = {
        {Call::Kind::Creator, "aac", ImplNames::FFMPEG},
        {Call::Kind::Implementation, "aac", ImplNames::FFMPEG, MediaType::Audio},
        {Call::Kind::Creator, "aac", ImplNames::FFMPEG_FDK},
        {Call::Kind::Creator, "aac", ImplNames::FFMPEG},
    };
    EXPECT_EQ(registry.GetCalls(), expected);
    // The superseded creator stays in the list, so the result is every accepted creator in order
    // of registration and not one for each name.
    const std::vector<const IDecoderCreator*> creators = {first.get(), fdk.get(), again.get()};
    EXPECT_EQ(registry.GetCreators(), creators);
}

TEST(DecoderRegistryStandIn, ReleasesItsCreatorsWithItself)
{
    const boost::intrusive_ptr<IDecoderCreator> creator(new NamedCreator("h264", ImplNames::FFMPEG));
    {
        // The inner scope ends the registry's life while the creator is still held outside, so the
        // count must fall from 2 back to 1.
        StandIns::DecoderRegistry registry;
        registry.RegisterCreator(creator);
        EXPECT_EQ(creator->GetRefCount(), 2u);
    }
    EXPECT_EQ(creator->GetRefCount(), 1u);
}

} // namespace
