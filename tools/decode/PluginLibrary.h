#pragma once

#include <Korvel/Proc/DecoderRegistry.h>

#include <string>

namespace QuodrinTools {

// The decoder plug-in, loaded as a host loads it: dlopen with every symbol bound at once, then
// its entry points by name. Unloaded on destruction; whatever the plug-in made must be gone by
// then.
class PluginLibrary {
public:
    // Raises std::runtime_error with the loader's message when the library or an entry point
    // is missing.
    explicit PluginLibrary(const std::string& path);
    ~PluginLibrary();
    PluginLibrary(const PluginLibrary&) = delete;
    PluginLibrary& operator=(const PluginLibrary&) = delete;

    void Register(Korvel::Proc::IDecoderRegistry& registry) const;
    bool IsDecoderAvailable(const std::string& codecTextId, const std::string& implName) const;

private:
    using RegistratorEntry = void (*)(Korvel::Proc::IDecoderRegistry*);
    using IsDecoderAvailableEntry = bool (*)(const std::string&, const std::string&);

    void* Lookup(const char* symbol) const;

    void* m_handle = nullptr;
    RegistratorEntry m_registrator = nullptr;
    IsDecoderAvailableEntry m_isDecoderAvailable = nullptr;
};

} // namespace QuodrinTools
