/*
 * Turns the command line into a DecodeOptions in one pass over the arguments. Defaults are set
 * first and overwritten as options appear, so the last of a repeated option wins. Small parsers
 * turn the text of numbers, times and stream choices into checked values, and any text they cannot
 * use in full becomes a std::invalid_argument with a message for the user. Whether the file,
 * stream or implementation exists is not looked at here. The default plug-in path is a macro set
 * by the build, which fails without it.
 */
#include "Options.h"

#include <Korvel/Proc/ImplNames.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string_view>

#ifndef QUODRIN_PLUGIN_PATH
#error "QUODRIN_PLUGIN_PATH must name the plug-in built with this tool"
#endif

namespace QuodrinTools {
namespace {

// The whole text must be a decimal number. from_chars skips no spaces and takes no plus sign, and
// it reports empty or overflowing text as an error. "12x" stops before the x and fails the end
// test, and "-1" parses but is refused as negative. The option name serves only the message.
std::int64_t ParseCount(std::string_view text, const char* option)
{
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value < 0) {
        throw std::invalid_argument(std::string(option) + " wants a count of 0 or more, not '" + std::string(text) +
                                    "'");
    }
    return value;
}

// Takes what std::stod takes, so "1.5" gives 1500000 and "1e3" gives 1000000000.
std::int64_t ParseSeconds(const std::string& text)
{
    std::size_t used = 0;
    double seconds = 0;
    try {
        seconds = std::stod(text, &used);
    } catch (const std::exception&) {
        // stod throws on text without a number and on values out of range. A length of 0 sends
        // both into the single check below, which also refuses "1.5s" because only 3 of its 4
        // characters were used.
        used = 0;
    }
    // Up to a bit less than 2^63 microseconds.
    if (used == 0 || used != text.size() || !std::isfinite(seconds) || seconds < 0 || seconds > 9.2e12) {
        throw std::invalid_argument("--seek wants a time in seconds, not '" + text + "'");
    }
    // The limit of 9.2e12 seconds keeps the product at 9.2e18, under the largest 64-bit value of
    // about 9.22e18. Rounding keeps a product that falls just short of a whole microsecond from
    // being cut down by one.
    return static_cast<std::int64_t>(std::llround(seconds * 1e6));
}

// A leading digit means an index among all streams, and anything else must start with a kind. "3"
// sets fileIndex 3, while "a:1" sets the audio type and indexOfType 1, the second audio stream,
// since both counts start at 0.
StreamSelector ParseStream(const std::string& text)
{
    StreamSelector selector;
    if (!text.empty() && text.front() >= '0' && text.front() <= '9') {
        selector.fileIndex =
            static_cast<int>(std::min<std::int64_t>(ParseCount(text, "--stream"), std::numeric_limits<int>::max()));
        // The cap at the largest int keeps a huge number from wrapping round to the index of a
        // real stream. ChooseStream then reports that there is no such stream.
        return selector;
    }
    // Without a colon, find gives npos and substr takes the whole text as the kind, leaving the
    // index at 0.
    const std::size_t colon = text.find(':');
    const std::string kind = text.substr(0, colon);
    if (kind == "video" || kind == "v") {
        selector.type = AVMEDIA_TYPE_VIDEO;
    } else if (kind == "audio" || kind == "a") {
        selector.type = AVMEDIA_TYPE_AUDIO;
    } else if (kind == "subtitle" || kind == "s") {
        selector.type = AVMEDIA_TYPE_SUBTITLE;
    } else {
        throw std::invalid_argument("--stream wants an index or video, audio, subtitle[:N], not '" + text + "'");
    }
    // A colon with nothing behind it, as in "audio:", hands ParseCount an empty text and is
    // refused.
    if (colon != std::string::npos) {
        selector.indexOfType = static_cast<int>(std::min<std::int64_t>(
            ParseCount(std::string_view(text).substr(colon + 1), "--stream"), std::numeric_limits<int>::max()));
    }
    return selector;
}

} // namespace

// One string literal that ends in a newline, so callers print it as it is. The defaults it names
// are set in ParseOptions and in DecodeOptions and have to be changed along with it.
const char* UsageText()
{
    return "usage: quodrin-decode [options] FILE\n"
           "Decodes one stream of FILE through the decoder plug-in and prints one line per item.\n"
           "  --stream S     S an index among the file's streams, or video, audio, subtitle with an\n"
           "                 optional :N for the Nth of that kind (default: the first of the three)\n"
           "  --impl NAME    implementation asked of the decoder creator, case-sensitive: FFmpeg (the\n"
           "                 default, every codec) or FFmpegFdk (AAC, with FFmpeg's external AAC decoder)\n"
           "  --seek SEC     seek there first\n"
           "  --count N      read at most N items\n"
           "  --no-checksum  leave out the checksums of the decoded items\n"
           "  --plugin PATH  the plug-in library (default: the one built with this tool)\n"
           "  --sub-charset NAME  character set of text subtitles that are not UTF-8 (an iconv name)\n"
           "Checksums, block for block those of FFmpeg's framemd5 for a run over the whole file\n"
           "(ffmpeg -ss trims its first block):\n"
           "  video: ffmpeg -i FILE -map 0:v:0 -fps_mode passthrough -f framemd5 -\n"
           "  audio: ffmpeg -i FILE -map 0:a:0 -c:a pcm_f32le -f framemd5 -\n"
           "         with the packed encoder of the block's format: pcm_f32le for flt and fltp,\n"
           "         pcm_s16le for s16 and s16p, pcm_s32le, pcm_s64le, pcm_f64le, pcm_u8 likewise\n"
           "Exit codes: 0 the stream was read; 1 a failure (file, plug-in, decoder, decoding, or a\n"
           "stream whose packets decoded to nothing); 2 a wrong command line.\n";
}

DecodeOptions ParseOptions(int argc, char** argv)
{
    DecodeOptions options;
    options.implName = Korvel::Proc::ImplNames::FFMPEG;
    options.pluginPath = QUODRIN_PLUGIN_PATH;
    for (int index = 1; index < argc; ++index) {
        const std::string argument = argv[index];
        // Steps index forward through the reference, so the loop does not see the value again as
        // an argument. It takes the next argument whatever it looks like: in "--count --seek",
        // ParseCount gets "--seek" and refuses it.
        const auto value = [&]() -> std::string {
            if (index + 1 >= argc) {
                throw std::invalid_argument(argument + " wants a value");
            }
            return argv[++index];
        };
        if (argument == "--stream") {
            options.stream = ParseStream(value());
        } else if (argument == "--impl") {
            options.implName = value();
        } else if (argument == "--seek") {
            options.seek = ParseSeconds(value());
        } else if (argument == "--count") {
            options.count = ParseCount(value(), "--count");
        } else if (argument == "--no-checksum") {
            options.checksums = false;
        } else if (argument == "--plugin") {
            options.pluginPath = value();
        } else if (argument == "--sub-charset") {
            options.subCharset = value();
        } else if (argument.starts_with("--") || !options.path.empty()) {
            // Reached by unknown options and by a second file name. Only a double dash marks an
            // option here, so a file whose name starts with one must be given with a path before
            // it, such as "./--name".
            throw std::invalid_argument("unexpected argument '" + argument + "'");
        } else {
            options.path = argument;
        }
    }
    // Checked after the loop because the file may stand before, between or after the options.
    if (options.path.empty()) {
        throw std::invalid_argument("no media file given");
    }
    return options;
}

} // namespace QuodrinTools
