/*
 * Finds which stream of a media file to decode by opening the file with FFmpeg, listing the media
 * type of each stream and matching the list against the user's selector. The result gives the
 * stream's place both in the file and among the streams of its type. A separate check reads
 * packets to tell whether a stream holds any. Each call opens the file anew and closes it through
 * an owning pointer, so no state is shared between calls.
 */
#include "StreamChoice.h"

#include <fmt/format.h>

extern "C" {
#include <libavformat/avformat.h>
}

#include <array>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace QuodrinTools {
namespace {

// FFmpeg's close function wants the address of the pointer so that it can null it. Here it nulls
// the by-value parameter.
struct InputCloser {
    void operator()(AVFormatContext* context) const { avformat_close_input(&context); }
};

std::string ErrorText(int error)
{
    std::array<char, AV_ERROR_MAX_STRING_SIZE> text{};
    av_strerror(error, text.data(), text.size());
    return text.data();
}

using InputContext = std::unique_ptr<AVFormatContext, InputCloser>;

// When opening fails FFmpeg frees the context itself, so the owning pointer is made only after
// success.
InputContext OpenInput(const std::string& path)
{
    AVFormatContext* opened = nullptr;
    if (const int error = avformat_open_input(&opened, path.c_str(), nullptr, nullptr); error < 0) {
        throw std::runtime_error(fmt::format("can't open media file '{}': {}", path, ErrorText(error)));
    }
    return InputContext(opened);
}

struct PacketDeleter {
    void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};

std::vector<AVMediaType> StreamTypes(const std::string& path)
{
    const InputContext context = OpenInput(path);
    // Some formats show their streams only once packets have been read, so the header alone may
    // not give the full list.
    if (const int error = avformat_find_stream_info(context.get(), nullptr); error < 0) {
        throw std::runtime_error(fmt::format("can't read the streams of '{}': {}", path, ErrorText(error)));
    }
    std::vector<AVMediaType> types;
    for (unsigned index = 0; index < context->nb_streams; ++index) {
        types.push_back(context->streams[index]->codecpar->codec_type);
    }
    return types;
}

bool Decodable(AVMediaType type)
{
    return type == AVMEDIA_TYPE_VIDEO || type == AVMEDIA_TYPE_AUDIO || type == AVMEDIA_TYPE_SUBTITLE;
}

std::string TypeText(AVMediaType type)
{
    const char* text = av_get_media_type_string(type);
    return text != nullptr ? text : "unknown";
}

// The index must lie within the list. With the types video, audio, subtitle, audio and fileIndex
// 3, one earlier stream is audio, so indexOfType becomes 1.
ChosenStream AtFileIndex(const std::vector<AVMediaType>& types, int fileIndex)
{
    ChosenStream chosen{types[fileIndex], 0, fileIndex};
    for (int index = 0; index < fileIndex; ++index) {
        chosen.indexOfType += types[index] == chosen.type ? 1 : 0;
    }
    return chosen;
}

} // namespace

ChosenStream ChooseStream(const std::string& path, const std::optional<StreamSelector>& selector)
{
    const std::vector<AVMediaType> types = StreamTypes(path);
    const int count = static_cast<int>(types.size());
    if (!selector) {
        for (int index = 0; index < count; ++index) {
            if (Decodable(types[index])) {
                return AtFileIndex(types, index);
            }
        }
        throw std::runtime_error(fmt::format("'{}' has no video, audio or subtitle stream", path));
    }
    if (selector->fileIndex) {
        // Only the upper end is tested, because ParseStream yields no negative index.
        if (*selector->fileIndex >= count) {
            throw std::runtime_error(fmt::format("'{}' has no stream #{}; it has {}", path, *selector->fileIndex, count));
        }
        const ChosenStream chosen = AtFileIndex(types, *selector->fileIndex);
        if (!Decodable(chosen.type)) {
            const std::string kind = TypeText(chosen.type);
            // Picks the article: "a data stream" but "an attachment stream". TypeText falls back
            // to "unknown", so there is a first letter to look at.
            const bool vowel = std::string_view("aeiou").find(kind.front()) != std::string_view::npos;
            throw std::runtime_error(fmt::format("stream #{} of '{}' is {} {} stream, which is not decoded here",
                                                 chosen.fileIndex, path, vowel ? "an" : "a", kind));
        }
        return chosen;
    }
    // ofType moves on only when the type matches, because && skips its right side otherwise. For
    // "a:1" on video, audio, audio, index 1 is passed over as audio 0 and index 2 is returned.
    for (int index = 0, ofType = 0; index < count; ++index) {
        if (types[index] == selector->type && ofType++ == selector->indexOfType) {
            return {selector->type, selector->indexOfType, index};
        }
    }
    throw std::runtime_error(
        fmt::format("'{}' has no {} stream #{}", path, TypeText(selector->type), selector->indexOfType));
}

bool StreamHasPackets(const std::string& path, int fileIndex)
{
    const InputContext context = OpenInput(path);
    const std::unique_ptr<AVPacket, PacketDeleter> packet(av_packet_alloc());
    if (!packet) {
        throw std::bad_alloc();
    }
    // The loop ends at the first packet of the stream, at the end of the file or at a read error;
    // the last two both give false. The packet is reused, so its data is released before the next
    // read.
    while (av_read_frame(context.get(), packet.get()) >= 0) {
        const bool ours = packet->stream_index == fileIndex;
        av_packet_unref(packet.get());
        if (ours) {
            return true;
        }
    }
    return false;
}

} // namespace QuodrinTools
