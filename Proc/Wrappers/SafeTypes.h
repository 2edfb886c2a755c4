#pragma once

#include <Korvel/Exceptions/ProcExceptions.h>
#include <Korvel/Exceptions/Raise.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/dict.h>
#include <libavutil/frame.h>
#include <libavutil/mem.h>
}

#include <utility>

// Owners of FFmpeg objects. Holders that allocate do it in their constructor and raise instead
// of yielding an empty holder, so a freshly constructed holder can be used without a test.
namespace Korvel::Proc {

inline constexpr const char* kSafeTypesSource = "Proc/Wrappers/SafeTypes";

namespace Details {

template <class T, class Deleter>
class UniquePtr {
public:
    UniquePtr() noexcept = default;
    explicit UniquePtr(T* pointer) noexcept : m_pointer(pointer) {}
    UniquePtr(const UniquePtr&) = delete;
    UniquePtr& operator=(const UniquePtr&) = delete;
    UniquePtr(UniquePtr&& other) noexcept : m_pointer(std::exchange(other.m_pointer, nullptr)) {}
    UniquePtr& operator=(UniquePtr&& other) noexcept
    {
        if (this != &other) {
            Reset(std::exchange(other.m_pointer, nullptr));
        }
        return *this;
    }
    ~UniquePtr() { Deleter{}(m_pointer); }

    T* Get() const noexcept { return m_pointer; }
    T* operator->() const noexcept { return m_pointer; }
    explicit operator bool() const noexcept { return m_pointer != nullptr; }

    // Stores a new pointer and frees the previous one at once.
    void Reset(T* pointer = nullptr) noexcept { Deleter{}(std::exchange(m_pointer, pointer)); }
    [[nodiscard]] T* Detach() noexcept { return std::exchange(m_pointer, nullptr); }

private:
    T* m_pointer = nullptr;
};

struct CustomDeleterAVFreeCodecCtx {
    void operator()(AVCodecContext* context) const noexcept { avcodec_free_context(&context); }
};

struct CustomDeleterAVFreePacket {
    void operator()(AVPacket* packet) const noexcept { av_packet_free(&packet); }
};

} // namespace Details

class SafeCodecContext : public Details::UniquePtr<AVCodecContext, Details::CustomDeleterAVFreeCodecCtx> {
    using Base = Details::UniquePtr<AVCodecContext, Details::CustomDeleterAVFreeCodecCtx>;

public:
    // A blank context, filled from the parameters when they are given; not bound, not opened.
    explicit SafeCodecContext(const AVCodecParameters* parameters = nullptr)
        : Base([parameters] {
              Base context(avcodec_alloc_context3(nullptr));
              if (!context) {
                  RaiseException<ParserException>(KORVEL_SOURCE_LOCATION_AS(kSafeTypesSource, "operator ()"),
                                                   "Can't create empty context");
              }
              if (parameters != nullptr && avcodec_parameters_to_context(context.Get(), parameters) < 0) {
                  RaiseException<ParserException>(KORVEL_SOURCE_LOCATION_AS(kSafeTypesSource, "operator ()"),
                                                   "Can't fill codec context params");
              }
              return context.Detach();
          }())
    {
    }
    SafeCodecContext(SafeCodecContext&&) noexcept = default;
    SafeCodecContext& operator=(SafeCodecContext&&) noexcept = default;
    virtual ~SafeCodecContext() = default;

    // Only an opened decoder has internals to flush: a failed avcodec_open2 can leave the
    // codec field set on a context that has none.
    virtual void FlushBuffers()
    {
        if (avcodec_is_open(Get()) != 0) {
            avcodec_flush_buffers(Get());
        }
    }
};

class SafeDecoderContext : public SafeCodecContext {
public:
    using SafeCodecContext::SafeCodecContext;
    SafeDecoderContext(SafeDecoderContext&&) noexcept = default;
    SafeDecoderContext& operator=(SafeDecoderContext&&) noexcept = default;
    ~SafeDecoderContext() override = default;
};

class SafeCodecParameters {
public:
    // Takes over the given parameters, or allocates new ones.
    explicit SafeCodecParameters(AVCodecParameters* parameters = nullptr)
        : m_parameters(parameters != nullptr ? parameters : avcodec_parameters_alloc())
    {
        if (m_parameters == nullptr) {
            RaiseMemoryException(KORVEL_SOURCE_LOCATION(kSafeTypesSource), "Unable to allocate memory",
                                 sizeof(AVCodecParameters));
        }
    }
    SafeCodecParameters(const SafeCodecParameters&) = delete;
    SafeCodecParameters& operator=(const SafeCodecParameters&) = delete;
    ~SafeCodecParameters()
    {
        if (m_parameters != nullptr) {
            avcodec_parameters_free(&m_parameters);
        }
    }

    AVCodecParameters* Get() const noexcept { return m_parameters; }
    AVCodecParameters* operator->() const noexcept { return m_parameters; }

private:
    AVCodecParameters* m_parameters;
};

// The field layout (frame, then the owns-image-data flag) is shared with the host's hardware
// libraries, which take frames as const SafeFrame&.
class SafeFrame {
public:
    SafeFrame() : m_frame(av_frame_alloc())
    {
        if (m_frame == nullptr) {
            RaiseMemoryException(KORVEL_SOURCE_LOCATION(kSafeTypesSource),
                                 "Unable to allocate memory for AVFrame struct", sizeof(AVFrame));
        }
    }
    SafeFrame(const SafeFrame&) = delete;
    SafeFrame& operator=(const SafeFrame&) = delete;
    SafeFrame(SafeFrame&& other) noexcept
        : m_frame(std::exchange(other.m_frame, nullptr)), m_ownsImageData(std::exchange(other.m_ownsImageData, false))
    {
    }
    SafeFrame& operator=(SafeFrame&& other) noexcept
    {
        if (this != &other) {
            SafeFrame previous(std::move(*this));
            Swap(other);
        }
        return *this;
    }
    ~SafeFrame() { Release(); }

    void Swap(SafeFrame& other) noexcept
    {
        std::swap(m_frame, other.m_frame);
        std::swap(m_ownsImageData, other.m_ownsImageData);
    }

    AVFrame* Get() const noexcept { return m_frame; }
    AVFrame* operator->() const noexcept { return m_frame; }

    // Set when data[0] was allocated apart from the frame's buffers and belongs to this holder.
    bool OwnsImageData() const noexcept { return m_ownsImageData; }
    void SetOwnsImageData(bool owns) noexcept { m_ownsImageData = owns; }

private:
    void Release() noexcept
    {
        if (m_ownsImageData && m_frame != nullptr) {
            av_freep(static_cast<void*>(&m_frame->data[0]));
        }
        if (m_frame != nullptr) {
            av_frame_free(&m_frame);
        }
    }

    AVFrame* m_frame;
    bool m_ownsImageData = false;
};

class SafeDictionary {
public:
    SafeDictionary() = default;
    SafeDictionary(const SafeDictionary&) = delete;
    SafeDictionary& operator=(const SafeDictionary&) = delete;
    ~SafeDictionary()
    {
        if (m_dictionary != nullptr) {
            av_dict_free(&m_dictionary);
        }
    }

    AVDictionary* Get() const noexcept { return m_dictionary; }
    // For av_dict_set and avcodec_open2, which create or rewrite the dictionary.
    AVDictionary** Address() noexcept { return &m_dictionary; }

private:
    AVDictionary* m_dictionary = nullptr;
};

// Sole owner of a packet until it is handed on (Detach), typically to a host packet object.
using SafePacket = Details::UniquePtr<AVPacket, Details::CustomDeleterAVFreePacket>;

// Drops the buffer references of a packet that somebody else owns, typically a local AVPacket.
class PacketRefGuard {
public:
    explicit PacketRefGuard(AVPacket* packet) noexcept : m_packet(packet) {}
    PacketRefGuard(const PacketRefGuard&) = delete;
    PacketRefGuard& operator=(const PacketRefGuard&) = delete;
    ~PacketRefGuard() { av_packet_unref(m_packet); }

private:
    AVPacket* m_packet;
};

} // namespace Korvel::Proc
