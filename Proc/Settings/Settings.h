/*
 * Clones settings and hands the copy over as the requested type T, or raises SettingsException
 * when the copy is not a T.
 */
#pragma once

#include <Korvel/Exceptions/ProcExceptions.h>
#include <Korvel/Exceptions/Raise.h>
#include <Korvel/Proc/Settings.h>

#include <memory>

namespace Korvel::Proc {

inline constexpr const char* kSettingsSource = "Proc/Settings/Settings";

template <class T>
std::unique_ptr<T> Settings::CloneTo() const
{
    std::unique_ptr<Settings> copy = Clone();
    if (auto* typed = dynamic_cast<T*>(copy.get())) {
        // Ownership moves to the typed pointer; without the release, both pointers would delete
        // the object.
        copy.release();
        return std::unique_ptr<T>(typed);
    }
    copy.reset();
    RaiseException<SettingsException>(KORVEL_SOURCE_LOCATION_AS(kSettingsSource, "CloneTo"),
                                      "Invalid settings CLASS_ID = " + GetClassID());
}

} // namespace Korvel::Proc
