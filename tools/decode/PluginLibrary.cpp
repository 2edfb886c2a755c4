/*
 * Loads a shared library and calls two of its functions through pointers found by name. The
 * constructor resolves both at once, so an object that exists can make either call. The pointers
 * hold only while the library stays loaded, which is until the destructor runs.
 */
#include "PluginLibrary.h"

#include <dlfcn.h>

#include <stdexcept>

namespace QuodrinTools {
namespace {

// Korvel::Proc::Codec::IsDecoderAvailable(const std::string&, const std::string&)
constexpr const char* kIsDecoderAvailableSymbol =
    "_ZN6Korvel4Proc5Codec18IsDecoderAvailableERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEES9_";

std::string LoaderError()
{
    // Reading the error also clears it, so it is fetched once and kept.
    const char* error = dlerror();
    return error != nullptr ? error : "unknown loader error";
}

} // namespace

PluginLibrary::PluginLibrary(const std::string& path)
{
    m_handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (m_handle == nullptr) {
        throw std::runtime_error("can't load the plug-in: " + LoaderError());
    }
    try {
        m_registrator = reinterpret_cast<RegistratorEntry>(Lookup("Registrator"));
        m_isDecoderAvailable = reinterpret_cast<IsDecoderAvailableEntry>(Lookup(kIsDecoderAvailableSymbol));
    } catch (...) {
        // The destructor does not run for an object whose constructor throws, so the handle is
        // closed here.
        dlclose(m_handle);
        throw;
    }
}

PluginLibrary::~PluginLibrary()
{
    dlclose(m_handle);
}

void* PluginLibrary::Lookup(const char* symbol) const
{
    // Drops any older error, so that the message below is about this lookup.
    dlerror();
    void* address = dlsym(m_handle, symbol);
    if (address == nullptr) {
        throw std::runtime_error("the plug-in has no entry point " + std::string(symbol) + ": " + LoaderError());
    }
    return address;
}

void PluginLibrary::Register(Korvel::Proc::IDecoderRegistry& registry) const
{
    m_registrator(&registry);
}

bool PluginLibrary::IsDecoderAvailable(const std::string& codecTextId, const std::string& implName) const
{
    return m_isDecoderAvailable(codecTextId, implName);
}

} // namespace QuodrinTools
