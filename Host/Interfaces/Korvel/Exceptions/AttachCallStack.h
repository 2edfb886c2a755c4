#pragma once

#include <Korvel/Exceptions/Exception.h>

#include <stdexcept>
#include <type_traits>

namespace Korvel {

// Adds the current call stack to an exception of the host family, in place.
template <class E>
    requires std::is_base_of_v<Korvel::Exception, E>
const E& AttachCallStack(const E& exception)
{
    exception << TagCallStack(GetCallStack());
    return exception;
}

// Standard exceptions carry no error information: the stack goes into their text.
inline std::invalid_argument AttachCallStack(const std::invalid_argument& exception)
{
    return std::invalid_argument(std::string(exception.what()) + "\n" + GetCallStack());
}

inline std::logic_error AttachCallStack(const std::logic_error& exception)
{
    return std::logic_error(std::string(exception.what()) + "\n" + GetCallStack());
}

} // namespace Korvel
