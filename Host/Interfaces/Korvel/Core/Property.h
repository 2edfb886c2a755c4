#pragma once

#include <Korvel/Api.h>

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace Korvel::Core {

// A small tree of named values: statistics nodes, stream properties.
class KORVEL_API Property {
public:
    using Value = std::variant<std::monostate, std::string, std::int64_t, double>;

    Property() = default;
    explicit Property(std::string name);
    Property(std::string name, Value value);

    const std::string& GetName() const noexcept { return m_name; }
    const Value& GetValue() const noexcept { return m_value; }
    void SetValue(Value value) { m_value = std::move(value); }

    // Sets the value of the child named key, adding the child when there is none.
    Property& SetChild(const std::string& key, Value value);
    // Appends a child node; names need not be unique.
    Property& Add(Property child);

    const Property* GetChild(const std::string& key) const noexcept;
    const std::vector<Property>& GetChildren() const noexcept { return m_children; }

    const std::string* GetText() const noexcept { return std::get_if<std::string>(&m_value); }
    const std::int64_t* GetInt() const noexcept { return std::get_if<std::int64_t>(&m_value); }
    const double* GetDouble() const noexcept { return std::get_if<double>(&m_value); }

private:
    std::string m_name;
    Value m_value;
    std::vector<Property> m_children;
};

// Keys of the performance counters in statistics nodes.
struct KORVEL_API PerformanceTimer {
    static const std::string CODEC;
};

} // namespace Korvel::Core
