/*
 * Implements a tree of named values in which each property owns its children. SetChild and
 * GetChild look children up by name and work on the first match.
 */
#include <Korvel/Core/Property.h>

#include <algorithm>

namespace Korvel::Core {

const std::string PerformanceTimer::CODEC = "Codec";

Property::Property(std::string name) : m_name(std::move(name)) {}

Property::Property(std::string name, Value value) : m_name(std::move(name)), m_value(std::move(value)) {}

Property& Property::SetChild(const std::string& key, Value value)
{
    auto found = std::find_if(m_children.begin(), m_children.end(),
                              [&](const Property& child) { return child.m_name == key; });
    if (found == m_children.end()) {
        return m_children.emplace_back(key, std::move(value));
    }
    // Only the value changes; the child keeps its place and its own children.
    found->m_value = std::move(value);
    return *found;
}

// Appends without looking for the name, so duplicates are possible; GetChild then finds the
// earliest.
Property& Property::Add(Property child)
{
    return m_children.emplace_back(std::move(child));
}

const Property* Property::GetChild(const std::string& key) const noexcept
{
    auto found = std::find_if(m_children.begin(), m_children.end(),
                              [&](const Property& child) { return child.m_name == key; });
    return found == m_children.end() ? nullptr : &*found;
}

} // namespace Korvel::Core
