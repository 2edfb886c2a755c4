/*
 * Checks cloning of processing settings through their base class: a typed copy keeps the values,
 * while a request for the wrong class raises an exception that carries a description and a throw
 * location. The last test keeps the class ids of two effect settings non-empty and different from
 * each other.
 */
#include <Korvel/Proc/Settings.h>

#include <boost/exception/get_error_info.hpp>

#include <gtest/gtest.h>

namespace {

using namespace Korvel;
using namespace Korvel::Proc;

TEST(SettingsVideoDecoder, CloneToKeepsTheValues)
{
    SettingsVideoDecoder settings;
    EXPECT_FALSE(settings.IsGPUFrameAllowed());
    EXPECT_EQ(settings.GetMinColorDepth(), 0u);
    EXPECT_EQ(settings.GetColorSpaceOverride(), (Conf::ColorSpace{2, 2, 2})) << "no override";
    settings.SetGPUFrameAllowed(true);
    settings.SetMinColorDepth(10);
    settings.SetColorSpaceOverride({9, 16, 9});

    const Settings& base = settings;
    // Called on the base reference, so the copy's type comes from the template argument alone. All
    // three values were moved off their defaults beforehand, so a copy that was merely
    // default-constructed would fail.
    const std::unique_ptr<SettingsVideoDecoder> copy = base.CloneTo<SettingsVideoDecoder>();
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy.get(), &settings);
    EXPECT_EQ(copy->GetClassID(), SettingsVideoDecoder::CLASS_ID);
    EXPECT_TRUE(copy->IsGPUFrameAllowed());
    EXPECT_EQ(copy->GetMinColorDepth(), 10u);
    EXPECT_EQ(copy->GetColorSpaceOverride(), (Conf::ColorSpace{9, 16, 9}));
}

TEST(SettingsVideoDecoder, CloneToAnotherClassRaises)
{
    struct OtherSettings final : Settings {
        std::string GetClassID() const override { return "Other.Settings"; }
        // Cloning itself succeeds here, which leaves the class mismatch as the reason for the
        // conversion to fail.
        std::unique_ptr<Settings> Clone() const override { return std::make_unique<OtherSettings>(); }
    };
    try {
        (void)OtherSettings().CloneTo<SettingsVideoDecoder>();
        ADD_FAILURE() << "cloned";
    } catch (const SettingsException& exception) {
        EXPECT_EQ(*boost::get_error_info<TagDescription>(exception), "Invalid settings CLASS_ID = Other.Settings");
        EXPECT_STREQ(*boost::get_error_info<boost::throw_function>(exception), "CloneTo");
        EXPECT_STREQ(*boost::get_error_info<boost::throw_file>(exception), "Proc/Settings/Settings");
    }
}

TEST(SettingsVideoDecoder, EffectClassIdsDiffer)
{
    EXPECT_NE(SettingsDeinterlace::CLASS_ID, SettingsFrameUploader::CLASS_ID);
    EXPECT_FALSE(SettingsDeinterlace::CLASS_ID.empty());
    EXPECT_FALSE(SettingsFrameUploader::CLASS_ID.empty());
}

} // namespace
