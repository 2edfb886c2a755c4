#pragma once

#include "Support/FakeItems.h"

#include <Proc/Codecs/Quodrin/DecoderInternal.h>

#include <Korvel/Exceptions/ProcExceptions.h>
#include <Korvel/Exceptions/Raise.h>

#include <deque>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace QuodrinTest {

// What the scripted engine does for the packet with a given time stamp.
struct EngineStep {
    std::vector<std::pair<std::int64_t, std::int64_t>> items; // (time stamp, duration) queued
    bool fail = false;
};

// An engine driven by a script keyed by packet time stamp; queued items come out one per call,
// and a null packet drains the queue.
template <class X, class ItemType>
class ScriptedEngine final : public Korvel::Proc::Codec::DecoderInternal<X> {
    using Base = Korvel::Proc::Codec::DecoderInternal<X>;

public:
    ScriptedEngine() : Base(nullptr) {}

    std::map<std::int64_t, EngineStep> script;
    bool openResult = true;
    std::vector<std::string> calls;
    bool recordCalls = true; // off in benchmarks, where the log would only grow
    std::vector<const Korvel::Proc::Settings*> appliedSettings;
    std::deque<typename Base::ItemPtr> queue;

    bool OpenInternal() override
    {
        calls.push_back("OpenInternal");
        return openResult;
    }
    void UpdateFormatCodec(const boost::intrusive_ptr<typename Base::Format>& format) override
    {
        calls.push_back("UpdateFormatCodec");
        format->SetCodecTag(1234);
    }
    void Reset(std::int64_t position) override
    {
        Base::Reset(position);
        calls.push_back("Reset " + std::to_string(position));
        queue.clear();
    }
    void Flush() override { calls.push_back("Flush"); }
    void ApplySettings(const Korvel::Proc::Settings& settings) override { appliedSettings.push_back(&settings); }
    void AddStatistics(Korvel::Core::Property& statistics) override { statistics.SetChild("engine", std::int64_t{7}); }

    typename Base::ItemPtr Decode(const boost::intrusive_ptr<Korvel::Proc::IDataPacket>& packet) override
    {
        if (packet) {
            if (recordCalls) {
                calls.push_back("Decode " + std::to_string(packet->GetTimeStamp()));
            }
            if (auto step = script.find(packet->GetTimeStamp()); step != script.end()) {
                if (step->second.fail) {
                    Korvel::RaiseException<Korvel::Proc::DecoderException>(KORVEL_SOURCE_LOCATION("test"),
                                                                           "bad packet");
                }
                for (const auto& [timeStamp, duration] : step->second.items) {
                    queue.push_back(new ItemType(timeStamp, duration));
                }
            }
        } else if (recordCalls) {
            calls.push_back("Decode null");
        }
        if (queue.empty()) {
            return nullptr;
        }
        auto item = queue.front();
        queue.pop_front();
        return item;
    }
};

} // namespace QuodrinTest
