/*
 * Supplies a decoded stream for tests that need an object with the right interface but no media.
 * DecodedStreamTypes maps each supported stream interface to its item and format types, and
 * FakeDecodedStream uses that map to declare Read and GetOutputFormat with matching return types.
 * Reads give null, times are unknown, and Seek, Stop and ResetStream change nothing.
 */
#pragma once

#include <Korvel/Core/Property.h>
#include <Korvel/Core/RefCountedObject.h>
#include <Korvel/Proc/Streams.h>

#include <cstdint>
#include <limits>
#include <utility>

namespace QuodrinTest {

// Declared without a body, so using FakeDecodedStream with an interface that has no specialisation
// below fails to compile.
template <class X>
struct DecodedStreamTypes;
template <>
struct DecodedStreamTypes<Korvel::Proc::IStreamVideo> {
    using Item = Korvel::Proc::IDataVideo;
    using Format = Korvel::Conf::IFormatCodecVideo;
};
template <>
struct DecodedStreamTypes<Korvel::Proc::IStreamAudio> {
    using Item = Korvel::Proc::IDataAudio;
    using Format = Korvel::Conf::IFormatCodecAudio;
};
template <>
struct DecodedStreamTypes<Korvel::Proc::IStreamSubtitle> {
    using Item = Korvel::Proc::IDataSubtitle;
    using Format = Korvel::Conf::IFormatCodecSubtitle;
};

// A decoded stream of kind X (IStreamVideo, IStreamAudio, IStreamSubtitle) that delivers nothing:
// what a creation function double hands back. It keeps its raw stream, as a decoder would.
template <class X>
class FakeDecodedStream final : public Korvel::RefCountedObject<X> {
public:
    using Item = typename DecodedStreamTypes<X>::Item;
    using Format = typename DecodedStreamTypes<X>::Format;

    explicit FakeDecodedStream(boost::intrusive_ptr<Korvel::Proc::IStreamRaw> rawStream = nullptr)
        : parent(std::move(rawStream))
    {
    }

    // Public so that a test can check which raw stream was handed over. The counted reference
    // keeps that stream alive for as long as this object holds it.
    boost::intrusive_ptr<Korvel::Proc::IStreamRaw> parent;

    void Reserved() override {}
    Korvel::Core::Property GetStreamProperty() override { return Korvel::Core::Property(""); }
    // The smallest int64 value marks an unknown time, as kNoTime does in FakeItems.h.
    std::int64_t GetEndTime() override { return std::numeric_limits<std::int64_t>::min(); }
    std::int64_t GetPosition() override { return std::numeric_limits<std::int64_t>::min(); }
    boost::intrusive_ptr<Korvel::Proc::IData> ReadData() override { return nullptr; }
    void Seek(std::int64_t, boost::intrusive_ptr<Korvel::Proc::IStream>) override {}
    std::int64_t GetSeekPosition() override { return std::numeric_limits<std::int64_t>::min(); }
    bool PrepareAfterSeek() override { return true; }
    Korvel::Core::Property GetStatistic() override { return Korvel::Core::Property(""); }
    void Stop() override {}
    // Stays false even after Stop, so a caller has to take the end of input from the null reads.
    bool IsStopped() override { return false; }
    void ResetStream() override {}
    void Accept(Korvel::Proc::IStreamVisitor&) override {}

    boost::intrusive_ptr<Item> Read() override { return nullptr; }
    boost::intrusive_ptr<Format> GetOutputFormat() const override { return nullptr; }
};

} // namespace QuodrinTest
