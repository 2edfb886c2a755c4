#pragma once

#include <Korvel/Api.h>

#include <memory>
#include <string>

namespace Korvel::Proc {

// Base of the host's settings objects.
class KORVEL_API Settings {
public:
    virtual ~Settings() = default;
    virtual std::string GetClassID() const = 0;
    virtual std::unique_ptr<Settings> Clone() const = 0;
};

} // namespace Korvel::Proc
