/*
 * Exercises the decoder base class through two small test engines: a scripted one that records
 * calls and returns a chosen open result, and a minimal one that adds only the required overrides.
 * The tests look at an engine when fresh, after Open and after Reset, checking its stored name,
 * format, position and end time. The last test also counts references to show how long the engine
 * holds the effect factory.
 */
#include "Codecs/ScriptedEngine.h"
#include "Support/FakeItems.h"

#include <Korvel/Conf/FormatCodecFactory.h>
#include <Korvel/Core/RefCountedObject.h>
#include <Korvel/Proc/ImplNames.h>

#include <gtest/gtest.h>

namespace {

using namespace Korvel;
using namespace Korvel::Proc;
using Engine = QuodrinTest::ScriptedEngine<IStreamAudio, QuodrinTest::FakeAudioBlock>;

TEST(DecoderInternal, OpenStoresTheFirstNameEvenWhenOpeningFails)
{
    Engine engine;
    EXPECT_EQ(engine.GetImplName(), "");
    engine.openResult = false;
    const boost::intrusive_ptr<const Conf::IFormatCodecAudio> format = Conf::CreateFormatCodecAudio();
    EXPECT_FALSE(engine.Open(format, {ImplNames::FFMPEG_FDK, ImplNames::FFMPEG}));
    // Name and format stay stored although Open returned false, and of the two names given the
    // first is the one kept.
    EXPECT_EQ(engine.GetImplName(), ImplNames::FFMPEG_FDK);
    EXPECT_EQ(engine.m_formatCodec, format);
}

TEST(DecoderInternal, OpenWithoutImplementationsFailsBeforeOpeningTheCodec)
{
    Engine engine;
    EXPECT_FALSE(engine.Open(Conf::CreateFormatCodecAudio(), {}));
    EXPECT_TRUE(engine.calls.empty()) << "OpenInternal was not reached";
    EXPECT_EQ(engine.GetImplName(), "");
}

TEST(DecoderInternal, DefaultsBeforeOpening)
{
    struct MinimalEngine final : Codec::DecoderInternal<IStreamSubtitle> {
        using DecoderInternal::DecoderInternal;
        void UpdateFormatCodec(const boost::intrusive_ptr<Conf::IFormatCodecSubtitle>&) override {}
        ItemPtr Decode(const boost::intrusive_ptr<IDataPacket>&) override { return nullptr; }
        bool OpenInternal() override { return true; }
    };
    struct NullFactory : InterfaceList<IEffectFactory> {
        boost::intrusive_ptr<IOneInputEffectAudio> CreateAudioEffect(const std::string&, const std::string&,
                                                                     const boost::intrusive_ptr<IEffectSettings>&) const override
        {
            return nullptr;
        }
        boost::intrusive_ptr<IOneInputEffectVideo> CreateVideoEffect(const std::string&, const std::string&,
                                                                     const boost::intrusive_ptr<IEffectSettings>&) const override
        {
            return nullptr;
        }
    };
    boost::intrusive_ptr<const IEffectFactory> factory = new RefCounted<NullFactory>();
    {
        MinimalEngine engine(factory);
        // One reference belongs to the local pointer and one to the engine.
        EXPECT_EQ(factory->GetRefCount(), 2u);
        EXPECT_EQ(engine.m_position, 0);
        EXPECT_EQ(engine.m_endTime, QuodrinTest::kNoTime);
        // Reset needs no earlier Open: it moves the position and leaves the format null.
        engine.Reset(123);
        EXPECT_EQ(engine.m_position, 123);
        EXPECT_FALSE(engine.m_formatCodec);
    }
    EXPECT_EQ(factory->GetRefCount(), 1u) << "the engine released the factory";
}

} // namespace
