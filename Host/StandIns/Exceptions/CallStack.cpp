#include <Korvel/Exceptions/Exception.h>

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>

#include <array>
#include <cstdlib>
#include <memory>

#include <fmt/format.h>

namespace Korvel {
namespace {

std::string Demangle(const char* symbol)
{
    int status = 0;
    std::unique_ptr<char, decltype(&std::free)> demangled(
        abi::__cxa_demangle(symbol, nullptr, nullptr, &status), &std::free);
    return status == 0 && demangled ? std::string(demangled.get()) : std::string(symbol);
}

} // namespace

std::string GetCallStack()
{
    std::array<void*, 64> frames{};
    const int count = backtrace(frames.data(), static_cast<int>(frames.size()));
    std::string text;
    // Frame 0 is this function.
    for (int i = 1; i < count; ++i) {
        Dl_info info{};
        const void* address = frames[static_cast<std::size_t>(i)];
        if (dladdr(address, &info) != 0 && info.dli_sname != nullptr) {
            const auto offset = static_cast<const char*>(address) - static_cast<const char*>(info.dli_saddr);
            text += fmt::format("#{} {}+0x{:x}\n", i - 1, Demangle(info.dli_sname), offset);
        } else if (info.dli_fname != nullptr) {
            const auto offset = static_cast<const char*>(address) - static_cast<const char*>(info.dli_fbase);
            text += fmt::format("#{} {}+0x{:x}\n", i - 1, info.dli_fname, offset);
        } else {
            text += fmt::format("#{} {}\n", i - 1, address);
        }
    }
    return text;
}

} // namespace Korvel
