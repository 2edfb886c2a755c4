/*
 * Exercises SafeBuffer as the holder of FFmpeg device and frames contexts, with simulated devices
 * in place of hardware. Creating a device succeeds for a type registered through
 * SetSimulatedDevice and throws DecoderUnavailableException for one that isn't. The registrations
 * and the record of created devices are shared by the tests, so the fixture resets them around
 * each one.
 */
#include <Korvel/Exceptions/DecoderUnavailableException.h>
#include <Korvel/Exceptions/Exception.h>
#include <Korvel/FF/HardwareDeviceStandIn.h>
#include <Korvel/FF/SafeBuffer.h>
#include <Korvel/FF/SimulatedDeviceStandIn.h>

#include <boost/exception/get_error_info.hpp>

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace Korvel;
using namespace Korvel::FF;

// Resets on both sides: a simulation left over from an earlier test would let the creations
// succeed that NoSuchHardwareIsDecoderUnavailable expects to throw.
class SafeBufferDevice : public ::testing::Test {
protected:
    void SetUp() override { StandIns::ResetSimulatedDevices(); }
    void TearDown() override { StandIns::ResetSimulatedDevices(); }
};

// Our FFmpeg build has no hardware device type: without a simulation the host sees the failure
// it would see on a machine without the hardware, as a DecoderUnavailableException.
TEST_F(SafeBufferDevice, NoSuchHardwareIsDecoderUnavailable)
{
    const struct {
        AVHWDeviceType type;
        const char* device;
        const char* message;
    } cases[] = {
        {AV_HWDEVICE_TYPE_CUDA, "0", "Can't create cuda hardware device '0': no such device on this machine"},
        {AV_HWDEVICE_TYPE_D3D11VA, "", "Can't create d3d11va hardware device '': no such device on this machine"},
    };
    for (const auto& entry : cases) {
        // A plain EXPECT_THROW could not look at the text, which travels in the exception as boost
        // error info under TagDescription.
        try {
            SafeBuffer device(entry.type, entry.device, nullptr, 0);
            ADD_FAILURE() << "created " << entry.message;
        } catch (const Proc::DecoderUnavailableException& exception) {
            EXPECT_EQ(*boost::get_error_info<TagDescription>(exception), entry.message);
        }
    }
    // A failed creation leaves no record.
    EXPECT_TRUE(StandIns::SimulatedDevicesCreated().empty());
}

TEST_F(SafeBufferDevice, SimulatedDeviceRecordsTypeAndTextAndOffersTheConfiguredSurfaces)
{
    HWFramesConstraints constraints;
    constraints.validHwFormats = {AV_PIX_FMT_CUDA};
    constraints.validSwFormats = {AV_PIX_FMT_NV12, AV_PIX_FMT_P010LE};
    // Must come before the SafeBuffer is built, since the constructor needs the type to be
    // registered already.
    StandIns::SetSimulatedDevice(AV_HWDEVICE_TYPE_CUDA, constraints);
    {
        const SafeBuffer device(AV_HWDEVICE_TYPE_CUDA, "-1", nullptr, 0);
        ASSERT_NE(device.Get(), nullptr);
        EXPECT_TRUE(StandIns::IsStandInDevice(device.Get()));
        const auto record = StandIns::FindSimulatedDevice(device.Get());
        ASSERT_TRUE(record.has_value());
        EXPECT_EQ(record->type, AV_HWDEVICE_TYPE_CUDA);
        EXPECT_EQ(record->device, "-1");
        const auto offered = device.GetFramesConstraints(nullptr);
        ASSERT_NE(offered, nullptr);
        EXPECT_EQ(offered->validHwFormats, constraints.validHwFormats);
        EXPECT_EQ(offered->validSwFormats, constraints.validSwFormats);

        // A second holder keeps the device alive after the first is gone.
        AVBufferRef* kept = av_buffer_ref(device.Get());
        // The count is of devices, not references, so it stays 1 while two references exist and
        // after one is dropped.
        EXPECT_EQ(StandIns::LiveSimulatedDeviceCount(), 1u);
        av_buffer_unref(&kept);
        EXPECT_EQ(StandIns::LiveSimulatedDeviceCount(), 1u);
    }
    // The holder's reference was the last one, so leaving the block ended the device.
    EXPECT_EQ(StandIns::LiveSimulatedDeviceCount(), 0u);
    // The record of creations outlives the device: still one entry, though none is live.
    ASSERT_EQ(StandIns::SimulatedDevicesCreated().size(), 1u);
    EXPECT_EQ(StandIns::SimulatedDevicesCreated()[0].device, "-1");

    // Another type is still no such hardware.
    EXPECT_THROW(SafeBuffer(AV_HWDEVICE_TYPE_D3D11VA, "0", nullptr, 0), Proc::DecoderUnavailableException);
}

TEST_F(SafeBufferDevice, FramesContextDescribesItsSoftwareFormat)
{
    AVBufferRef* frames = StandIns::CreateStandInFramesContext(AV_PIX_FMT_D3D11, AV_PIX_FMT_P010LE);
    {
        const SafeBuffer holder(frames);
        ASSERT_NE(holder.GetFramesContext(), nullptr);
        EXPECT_EQ(holder.GetFramesContext()->format, AV_PIX_FMT_D3D11);
        EXPECT_EQ(holder.GetFramesContext()->sw_format, AV_PIX_FMT_P010LE);
    }
    // The holder took a reference of its own, so the one from CreateStandInFramesContext still has
    // to be released here.
    av_buffer_unref(&frames);
    EXPECT_EQ(SafeBuffer(nullptr).GetFramesContext(), nullptr);
}

} // namespace
