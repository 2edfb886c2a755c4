#include <Korvel/Exceptions/Exception.h>

#include <cxxabi.h>
#include <dlfcn.h>
#include <unwind.h>
#define UNW_LOCAL_ONLY
#include <libunwind.h>

#include <array>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#if defined(__SANITIZE_THREAD__)
#define KORVEL_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KORVEL_THREAD_SANITIZER 1
#endif
#endif
#ifndef KORVEL_THREAD_SANITIZER
#define KORVEL_THREAD_SANITIZER 0
#endif

namespace Korvel {
namespace {

std::string Demangle(const char* symbol)
{
    int status = 0;
    std::unique_ptr<char, decltype(&std::free)> demangled(
        abi::__cxa_demangle(symbol, nullptr, nullptr, &status), &std::free);
    return status == 0 && demangled ? std::string(demangled.get()) : std::string(symbol);
}

// How one return address reads in the text: symbol and offset, or module and offset.
std::string DescribeAddress(const void* address)
{
    Dl_info info{};
    if (dladdr(address, &info) != 0 && info.dli_sname != nullptr) {
        const auto offset = static_cast<const char*>(address) - static_cast<const char*>(info.dli_saddr);
        return fmt::format("{}+0x{:x}", Demangle(info.dli_sname), offset);
    }
    if (info.dli_fname != nullptr) {
        const auto offset = static_cast<const char*>(address) - static_cast<const char*>(info.dli_fbase);
        return fmt::format("{}+0x{:x}", info.dli_fname, offset);
    }
    return fmt::format("{}", address);
}

// Symbol lookup and demangling cost far more than the walk, and a stream of corrupt input
// raises from the same few places again and again: each address is described once. Code
// addresses are few, so the cache stays small. Unloading a library would leave stale entries;
// the host never unloads the libraries that raise.
class AddressDescriptions {
public:
    // Appends "#n description" lines for the frames, numbered from 0.
    void AppendLines(const void* const* frames, std::size_t count, std::string& text)
    {
        std::size_t described = 0;
        {
            std::shared_lock lock(m_mutex);
            for (; described < count; ++described) {
                const auto found = m_descriptions.find(frames[described]);
                if (found == m_descriptions.end()) {
                    break;
                }
                AppendLine(described, found->second, text);
            }
        }
        // The first unknown address: describe the rest without holding the lock, then keep them.
        for (; described < count; ++described) {
            const std::string& description = Describe(frames[described]);
            AppendLine(described, description, text);
        }
    }

private:
    static void AppendLine(std::size_t number, const std::string& description, std::string& text)
    {
        text += '#';
        text += std::to_string(number);
        text += ' ';
        text += description;
        text += '\n';
    }

    const std::string& Describe(const void* address)
    {
        {
            std::shared_lock lock(m_mutex);
            if (const auto found = m_descriptions.find(address); found != m_descriptions.end()) {
                return found->second;
            }
        }
        std::string description = DescribeAddress(address);
        std::unique_lock lock(m_mutex);
        // References stay valid: entries are never erased and rehashing does not move them.
        return m_descriptions.try_emplace(address, std::move(description)).first->second;
    }

    std::shared_mutex m_mutex;
    std::unordered_map<const void*, std::string> m_descriptions;
};

#if KORVEL_THREAD_SANITIZER
struct Walk {
    void** frames;
    int size;
    int count;
};

_Unwind_Reason_Code CollectFrame(_Unwind_Context* context, void* data)
{
    auto* walk = static_cast<Walk*>(data);
    if (walk->count == walk->size) {
        return _URC_END_OF_STACK;
    }
    walk->frames[walk->count++] = reinterpret_cast<void*>(_Unwind_GetIP(context));
    return _URC_NO_REASON;
}

// Inlined, so that like backtrace the walk starts in the function that asks for it.
[[gnu::always_inline]] inline int WalkWithCompilerUnwinder(void** frames, int size)
{
    Walk walk{frames, size, 0};
    _Unwind_Backtrace(&CollectFrame, &walk);
    // The outermost frame can report a null address.
    if (walk.count > 1 && walk.frames[walk.count - 1] == nullptr) {
        --walk.count;
    }
    return walk.count;
}
#endif

AddressDescriptions& Descriptions()
{
    // Never destroyed: a thread may raise while the process is exiting.
    static auto* descriptions = new AddressDescriptions();
    return *descriptions;
}

} // namespace

std::string GetCallStack()
{
    std::array<void*, 64> frames{};
#if KORVEL_THREAD_SANITIZER
    // libunwind frees its per-thread cache after the thread sanitizer has let go of the thread.
    // The sanitizer intercepts backtrace, so the compiler's unwinder is asked directly.
    const int count = WalkWithCompilerUnwinder(frames.data(), static_cast<int>(frames.size()));
#else
    // libunwind remembers how to step over each return address it has met, which makes a
    // repeated walk far cheaper than the C library's backtrace. Both start in this function.
    const int count = unw_backtrace(frames.data(), static_cast<int>(frames.size()));
#endif
    std::string text;
    if (count > 1) {
        // Frame 0 is this function.
        text.reserve(static_cast<std::size_t>(count) * 64);
        Descriptions().AppendLines(frames.data() + 1, static_cast<std::size_t>(count - 1), text);
    }
    return text;
}

} // namespace Korvel
