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
#include <glog/logging.h>

extern "C" {
#include <libavutil/log.h>
}

#include <chrono>
#include <cstdio>
#include <exception>
#include <iostream>
#include <optional>
#include <sstream>
#include <string_view>

namespace {

using namespace Korvel;
using namespace Korvel::Proc;
using namespace QuodrinTools;

// The message of a host exception, with the codec and implementation it names; the first line
// of any other.
std::string Describe(const std::exception& error)
{
    const auto* info = dynamic_cast<const boost::exception*>(&error);
    const std::string* description = info != nullptr ? boost::get_error_info<TagDescription>(*info) : nullptr;
    if (description == nullptr) {
        const std::string_view what = error.what();
        return std::string(what.substr(0, what.find('\n')));
    }
    std::string text = *description;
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

struct Failure {
    std::string message;
};

struct ReadTotals {
    std::int64_t items = 0;
    std::chrono::steady_clock::duration readTime{};
};

// Prints every item as it comes, so that a failure leaves the lines of the items before it.
template <class Stream, class LineFunction>
ReadTotals ReadAll(Stream& stream, const DecodeOptions& options, LineFunction line)
{
    ReadTotals totals;
    while (!options.count || totals.items < *options.count) {
        const auto start = std::chrono::steady_clock::now();
        boost::intrusive_ptr<typename decltype(stream.Read())::element_type> item;
        try {
            item = stream.Read();
        } catch (const std::exception& error) {
            std::fflush(stdout);
            throw Failure{fmt::format("decoding failed after {} items: {}", totals.items, Describe(error))};
        }
        totals.readTime += std::chrono::steady_clock::now() - start;
        if (!item) {
            break;
        }
        std::fputs((line(totals.items, *item, options.checksums) + "\n").c_str(), stdout);
        ++totals.items;
    }
    return totals;
}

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

int Decode(const DecodeOptions& options, const PluginLibrary& plugin)
{
    StandIns::DecoderRegistry registry;
    plugin.Register(registry);

    const ChosenStream chosen = ChooseStream(options.path, options.stream);
    boost::intrusive_ptr<Media::FileRawStream> rawStream;
    try {
        rawStream = Media::FileRawStream::Open(options.path, chosen.type, chosen.indexOfType, options.subCharset);
    } catch (const std::exception& error) {
        throw Failure{Describe(error)};
    }
    if (options.subCharset.empty()) {
        WarnIfTextIsNotUTF8(options.path, chosen.fileIndex);
    }
    const std::string codec = rawStream->GetFormatCodecBase()->GetCodecID();
    const auto creator = registry.FindCreator(codec, options.implName);
    if (!creator) {
        throw Failure{fmt::format("no decoder for codec '{}' under implementation '{}' (stream #{} of '{}')", codec,
                                  options.implName, chosen.fileIndex, options.path)};
    }

    boost::intrusive_ptr<IStream> stream;
    try {
        stream = creator->Create(rawStream, StandIns::EffectFactory::Create(), {options.implName});
    } catch (const std::exception& error) {
        throw Failure{"can't create the decoder: " + Describe(error)};
    }
    std::printf("decoding stream #%d (%s, %s) of %s with the plug-in's %s decoder\n", chosen.fileIndex,
                av_get_media_type_string(chosen.type), codec.c_str(), options.path.c_str(), options.implName.c_str());

    if (options.seek) {
        try {
            stream->Seek(*options.seek, nullptr);
            const bool landed = stream->PrepareAfterSeek();
            std::printf("seek to %lld: %s\n", static_cast<long long>(*options.seek),
                        landed ? "landed on the target" : "first item after the target");
        } catch (const std::exception& error) {
            throw Failure{"seek failed: " + Describe(error)};
        }
    }

    ReadTotals totals;
    if (auto* video = dynamic_cast<IStreamVideo*>(stream.get())) {
        totals = ReadAll(*video, options, VideoLine);
    } else if (auto* audio = dynamic_cast<IStreamAudio*>(stream.get())) {
        totals = ReadAll(*audio, options, AudioLine);
    } else if (auto* subtitle = dynamic_cast<IStreamSubtitle*>(stream.get())) {
        totals = ReadAll(*subtitle, options, SubtitleLine);
    } else {
        throw Failure{"the decoder made a stream of no known kind"};
    }

    const double seconds = std::chrono::duration<double>(totals.readTime).count();
    std::printf("summary: %lld %s, decode time %.3f s, %.1f items per second\n", static_cast<long long>(totals.items),
                ItemNoun(chosen.type), seconds, seconds > 0 ? static_cast<double>(totals.items) / seconds : 0.0);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    FLAGS_logtostderr = true;
    google::InitGoogleLogging(argv[0]);
    // FFmpeg's own messages would mix with the tool's one error line.
    av_log_set_level(AV_LOG_FATAL);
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
        plugin.emplace(options.pluginPath);
        return Decode(options, *plugin);
    } catch (const Failure& failure) {
        std::cerr << "error: " << failure.message << "\n";
    } catch (const std::exception& error) {
        std::cerr << "error: " << Describe(error) << "\n";
    }
    return 1;
}
