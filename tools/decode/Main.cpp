// The host's side of the main job: loads the decoder plug-in, registers its decoders, opens a
// media file and decodes one of its streams through the creator registered for its codec.

#include "ItemLines.h"
#include "Options.h"
#include "PluginLibrary.h"
#include "StreamChoice.h"
#include "TextCheck.h"

#include <Korvel/Exceptions/Exception.h>
#include <Korvel/Exceptions/ProcExceptions.h>
#include <Korvel/Media/FileRawStream.h>
#include <Korvel/Proc/DecoderRegistryStandIn.h>
#include <Korvel/Proc/EffectFactoryStandIn.h>

#include <boost/exception/get_error_info.hpp>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <glog/logging.h>

extern "C" {
#include <libavutil/log.h>
}

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <iostream>
#include <limits>
#include <optional>
#include <sstream>
#include <string_view>
#include <vector>

namespace {

using namespace Korvel;
using namespace Korvel::Proc;
using namespace QuodrinTools;

// The message of a host exception, with the codec and implementation it names; the first line
// of any other.
std::string Describe(const std::exception& error)
{
    // Host exceptions can carry Boost error info beside std::exception, so the cast goes sideways
    // through the dynamic type. It gives null for other exceptions, and the description then stays
    // null too. Past the early return below, info is therefore known to be non-null.
    const auto* info = dynamic_cast<const boost::exception*>(&error);
    const std::string* description = info != nullptr ? boost::get_error_info<TagDescription>(*info) : nullptr;
    if (description == nullptr) {
        const std::string_view what = error.what();
        // With no newline in the text, find gives npos and substr keeps the whole message.
        return std::string(what.substr(0, what.find('\n')));
    }
    std::string text = *description;
    // The implementation is added only inside the codec's parentheses, so an exception that
    // carries an implementation but no codec shows neither. With both, the text ends like " (codec
    // aac, implementation FFmpeg)".
    if (const auto* codec = boost::get_error_info<TagCodecID>(*info)) {
        text += fmt::format(" (codec {}", *codec);
        if (const auto* impl = boost::get_error_info<TagCodecImlp>(*info)) {
            text += fmt::format(", implementation {}", *impl);
        }
        text += ")";
    }
    if (const auto* mediaType = boost::get_error_info<TagMediaType>(*info)) {
        std::ostringstream kind;
        kind << *mediaType;
        text += " (media type " + kind.str() + ")";
    }
    return text;
}

// Not derived from std::exception, so the handlers for library errors let it pass and main prints
// the message as it stands, without running it through Describe again.
struct Failure {
    std::string message;
};

// Microseconds with their unit, and as seconds.
std::string TimeText(std::int64_t microseconds)
{
    // The smallest 64-bit value marks a missing time in this tool, and SeekAndReport tests stream
    // times against the same value.
    if (microseconds == std::numeric_limits<std::int64_t>::min()) {
        return "unknown";
    }
    // The sign is split off and printed separately, because whole seconds alone would lose it:
    // -500000 has 0 whole seconds but must read "-0.5 s". Negating as unsigned cannot overflow.
    const std::uint64_t magnitude =
        microseconds < 0 ? 0 - static_cast<std::uint64_t>(microseconds) : static_cast<std::uint64_t>(microseconds);
    std::string fraction = fmt::format("{:06}", magnitude % 1000000);
    // Trailing zeros go: 1500000 gives "500000", then "5", so the text is "1500000 us (1.5 s)".
    // For 2000000 no digit but zero is found, npos + 1 wraps to 0 and the whole fraction is
    // erased, which leaves "2 s" without a point.
    fraction.erase(fraction.find_last_not_of('0') + 1);
    return fmt::format("{} us ({}{}{}{} s)", microseconds, microseconds < 0 ? "-" : "", magnitude / 1000000,
                       fraction.empty() ? "" : ".", fraction);
}

// The implementations the plug-in registered for the codec, for a request that matched none.
std::string RegisteredImplsText(const StandIns::DecoderRegistry& registry, const std::string& codec)
{
    // Several creators may share a codec and an implementation name. Each name is listed once, in
    // the order the registry gives its creators.
    std::vector<std::string> names;
    for (const IDecoderCreator* creator : registry.GetCreators()) {
        if (creator->GetId() == codec &&
            std::find(names.begin(), names.end(), creator->GetImplName()) == names.end()) {
            names.push_back(creator->GetImplName());
        }
    }
    if (names.empty()) {
        return fmt::format("the plug-in registers no implementation for '{}'", codec);
    }
    return fmt::format("implementations registered for '{}': {} (names are case-sensitive)", codec,
                       fmt::join(names, ", "));
}

// Seeks and says where the stream stands. True when the target is at or past the end of the
// stream: nothing is to be read then.
bool SeekAndReport(IStream& stream, std::int64_t target)
{
    // Order matters: the seek is set, PrepareAfterSeek carries it through and says whether it hit
    // the target, and only then is the position asked for, since it is reported as the time of the
    // next item.
    stream.Seek(target, nullptr);
    const bool landed = stream.PrepareAfterSeek();
    const std::int64_t end = stream.GetEndTime();
    const bool endKnown = end != std::numeric_limits<std::int64_t>::min();
    std::string outcome;
    bool pastTheEnd = false;
    // An unknown end is the smallest 64-bit value, below any real target, so without the endKnown
    // test every seek in such a stream would count as past the end.
    if (endKnown && target >= end) {
        outcome = "the target is at or past the end of the stream, which ends at " + TimeText(end);
        pastTheEnd = true;
    } else if (const std::int64_t next = stream.GetPosition(); next == std::numeric_limits<std::int64_t>::min()) {
        outcome = endKnown ? "nothing follows the target; the stream ends at " + TimeText(end)
                           : "nothing follows the target; the end of the stream is unknown";
        // With a known end the target lies before it, so finding nothing there is suspicious and
        // Decode may still fail the run. With an unknown end this is taken as a seek past the end,
        // and an empty result is accepted.
        pastTheEnd = !endKnown;
    } else if (landed) {
        outcome = "landed on the target";
    } else {
        outcome = "the first item after the target is at " + TimeText(next);
    }
    std::printf("seek to %s: %s\n", TimeText(target).c_str(), outcome.c_str());
    return pastTheEnd;
}

// What one ReadAll run hands back to Decode for the summary. The time is kept in the clock's own
// ticks and turned into seconds only once, at the end.
struct ReadTotals {
    std::int64_t items = 0;
    std::chrono::steady_clock::duration readTime{};
};

// Prints every item as it comes, so that a failure leaves the lines of the items before it.
template <class Stream, class LineFunction>
ReadTotals ReadAll(Stream& stream, const DecodeOptions& options, LineFunction line)
{
    ReadTotals totals;
    // The count is tested before the read, so a count of 0 reads nothing and a count of N never
    // asks the stream for item N + 1. Without a count the loop runs until the stream gives a null
    // item.
    while (!options.count || totals.items < *options.count) {
        const auto start = std::chrono::steady_clock::now();
        // The item type is taken from the stream's own Read, which decltype names without calling.
        // That lets one template serve video, audio and subtitle streams.
        boost::intrusive_ptr<typename decltype(stream.Read())::element_type> item;
        try {
            item = stream.Read();
        } catch (const std::exception& error) {
            // The item lines sit in stdout's buffer while the error goes to stderr. Flushing first
            // puts the decoded lines ahead of the error when both go to the same place.
            std::fflush(stdout);
            throw Failure{fmt::format("decoding failed after {} items: {}", totals.items, Describe(error))};
        }
        // Added before the null check, so the last read, which finds the end and may drain the
        // decoder, counts as decode time too. Formatting and checksums come after it and stay out.
        totals.readTime += std::chrono::steady_clock::now() - start;
        if (!item) {
            break;
        }
        // The running total doubles as the item's number, so numbering starts at 0 and, after a
        // seek, counts from the first item read and not from the start of the file.
        std::fputs((line(totals.items, *item, options.checksums) + "\n").c_str(), stdout);
        ++totals.items;
    }
    return totals;
}

// The default branch can stand for subtitles because ChooseStream returns no kind other than
// video, audio or subtitle.
const char* ItemNoun(AVMediaType type)
{
    switch (type) {
    case AVMEDIA_TYPE_VIDEO:
        return "video frames";
    case AVMEDIA_TYPE_AUDIO:
        return "audio blocks";
    default:
        return "subtitles";
    }
}

// A run with --count 0 spends no time in reads, and the guard then gives 0.0 where a division
// would give NaN.
double PerSecond(std::int64_t items, double seconds)
{
    return seconds > 0 ? static_cast<double>(items) / seconds : 0.0;
}

// Returns 0 or throws; main turns exceptions into exit status 1. The creators and streams made
// here run plug-in code, so they are locals that are gone, by return or by unwinding, before main
// unloads the library.
int Decode(const DecodeOptions& options, const PluginLibrary& plugin, std::chrono::steady_clock::time_point runStart)
{
    // Declared before the streams, so it is destroyed after them. It has to be filled by the
    // plug-in before FindCreator can find anything.
    StandIns::DecoderRegistry registry;
    plugin.Register(registry);

    // The stream's place is needed in two forms: type and index within the type open the raw
    // stream, while the index in the file serves messages, the text check and the packet check.
    const ChosenStream chosen = ChooseStream(options.path, options.stream);
    boost::intrusive_ptr<Media::FileRawStream> rawStream;
    try {
        rawStream = Media::FileRawStream::Open(options.path, chosen.type, chosen.indexOfType, options.subCharset);
    } catch (const std::exception& error) {
        throw Failure{Describe(error)};
    }
    // A named character set means the user has already dealt with the encoding, so the file is
    // opened for the check only without one.
    if (options.subCharset.empty()) {
        WarnIfTextIsNotUTF8(options.path, chosen.fileIndex);
    }
    const std::string codec = rawStream->GetFormatCodecBase()->GetCodecID();
    const auto creator = registry.FindCreator(codec, options.implName);
    if (!creator) {
        // The message lists what is registered for this codec, so that a name in the wrong case,
        // such as "ffmpeg" for "FFmpeg", can be told from a codec the plug-in does not handle.
        throw Failure{fmt::format("no decoder for codec '{}' under implementation '{}' (stream #{} of '{}'); {}", codec,
                                  options.implName, chosen.fileIndex, options.path,
                                  RegisteredImplsText(registry, codec))};
    }

    boost::intrusive_ptr<IStream> stream;
    try {
        stream = creator->Create(rawStream, StandIns::EffectFactory::Create(), {options.implName});
    } catch (const std::exception& error) {
        throw Failure{"can't create the decoder: " + Describe(error)};
    }
    std::printf("decoding stream #%d (%s, %s) of %s with the plug-in's %s decoder\n", chosen.fileIndex,
                av_get_media_type_string(chosen.type), codec.c_str(), options.path.c_str(), options.implName.c_str());

    // Stays false without a seek, so a plain run that yields no items is still checked for packets
    // further down.
    bool seekPastTheEnd = false;
    if (options.seek) {
        try {
            seekPastTheEnd = SeekAndReport(*stream, *options.seek);
        } catch (const std::exception& error) {
            throw Failure{"seek failed: " + Describe(error)};
        }
    }

    ReadTotals totals;
    // The decoder comes back as a plain IStream, and its dynamic type picks the matching Read and
    // line function. The noun in the summary comes from the chosen stream type instead.
    if (auto* video = dynamic_cast<IStreamVideo*>(stream.get())) {
        totals = ReadAll(*video, options, VideoLine);
    } else if (auto* audio = dynamic_cast<IStreamAudio*>(stream.get())) {
        totals = ReadAll(*audio, options, AudioLine);
    } else if (auto* subtitle = dynamic_cast<IStreamSubtitle*>(stream.get())) {
        totals = ReadAll(*subtitle, options, SubtitleLine);
    } else {
        throw Failure{"the decoder made a stream of no known kind"};
    }

    // Decode time is the time spent in the stream's reads; the wall time also holds the checksums,
    // the output and the opening, and with frame threads decoding ahead it can be far longer.
    const double seconds = std::chrono::duration<double>(totals.readTime).count();
    const double wallSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - runStart).count();
    std::printf("summary: %lld %s, decode time %.3f s, %.1f items per second; wall time %.3f s, %.1f items per "
                "second\n",
                static_cast<long long>(totals.items), ItemNoun(chosen.type), seconds,
                PerSecond(totals.items, seconds), wallSeconds, PerSecond(totals.items, wallSeconds));
    // Sends the summary out before the check below can throw, so the error line on stderr follows
    // it.
    std::fflush(stdout);

    // No items is fine when --count 0 asked for none, when the seek went past the end or when the
    // stream has no packets at all. The packet check stands last because it opens the file again
    // and may read all of it.
    const bool countAllowsItems = !options.count || *options.count > 0;
    if (totals.items == 0 && countAllowsItems && !seekPastTheEnd && StreamHasPackets(options.path, chosen.fileIndex)) {
        throw Failure{fmt::format("stream #{} of '{}' has packets, but not one of them decoded to an item",
                                  chosen.fileIndex, options.path)};
    }
    return 0;
}

} // namespace

// Exit status 0 means the stream was read or help was shown, 1 a failure while loading or
// decoding, and 2 a wrong command line, the one case that also prints the usage to stderr.
int main(int argc, char** argv)
{
    const auto runStart = std::chrono::steady_clock::now();
    // Set before the logger is initialised, so log messages go to stderr and no log files are
    // made.
    FLAGS_logtostderr = true;
    google::InitGoogleLogging(argv[0]);
    // FFmpeg's own messages would mix with the tool's one error line.
    av_log_set_level(AV_LOG_FATAL);
    // Help is looked for before parsing, so it works beside arguments that ParseOptions would
    // refuse. It also wins when it stands where another option expects its value.
    for (int index = 1; index < argc; ++index) {
        if (std::string_view(argv[index]) == "--help" || std::string_view(argv[index]) == "-h") {
            std::fputs(UsageText(), stdout);
            return 0;
        }
    }
    DecodeOptions options;
    try {
        options = ParseOptions(argc, argv);
    } catch (const std::invalid_argument& error) {
        std::cerr << "error: " << error.what() << "\n" << UsageText();
        return 2;
    }
    // Declared outside the try block: an exception from the plug-in must be gone before the
    // plug-in's code is unloaded.
    std::optional<PluginLibrary> plugin;
    try {
        // Loading happens inside the try block, so a missing library or entry point ends as one
        // error line. If the constructor throws, the optional stays empty and nothing is unloaded
        // at the end.
        plugin.emplace(options.pluginPath);
        return Decode(options, *plugin, runStart);
    } catch (const Failure& failure) {
        std::cerr << "error: " << failure.message << "\n";
    } catch (const std::exception& error) {
        std::cerr << "error: " << Describe(error) << "\n";
    }
    return 1;
}
