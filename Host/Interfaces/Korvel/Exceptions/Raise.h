#pragma once

#include <Korvel/Exceptions/AttachCallStack.h>
#include <Korvel/Exceptions/CoreException.h>

#include <boost/assert/source_location.hpp>
#include <boost/throw_exception.hpp>

#include <cstdint>
#if !defined(__clang__)
#include <source_location>
#endif
#include <string>
#include <utility>

// g++ 12 has no __builtin_COLUMN and clang 14 cannot build libstdc++'s std::source_location.
#if defined(__clang__)
#define KORVEL_CURRENT_COLUMN() __builtin_COLUMN()
#else
#define KORVEL_CURRENT_COLUMN() ::std::source_location::current().column()
#endif

// The throw site's location: the component's source-file text, the bare function name, line
// and column. g++'s own location would give the whole signature as the function.
#define KORVEL_SOURCE_LOCATION(sourceFile) \
    ::boost::source_location((sourceFile), __LINE__, __func__, KORVEL_CURRENT_COLUMN())

// For throw sites inside lambdas, whose __func__ is not the name the host expects.
#define KORVEL_SOURCE_LOCATION_AS(sourceFile, functionName) \
    ::boost::source_location((sourceFile), __LINE__, (functionName), KORVEL_CURRENT_COLUMN())

namespace Korvel {

// Raises E with the message in TagDescription, then the site's further tags in order, then the
// call stack. What propagates is boost::wrapexcept<E> carrying the location.
template <class E, class... Infos>
[[noreturn]] void RaiseException(const boost::source_location& location, std::string message,
                                 const Infos&... infos)
{
    E exception;
    exception << TagDescription(std::move(message));
    ((void)(exception << infos), ...);
    boost::throw_exception(AttachCallStack(exception), location);
}

[[noreturn]] inline void RaiseMemoryException(const boost::source_location& location,
                                              const std::string& message, std::uint64_t size)
{
    boost::throw_exception(AttachCallStack(Core::MemoryException(message, size)), location);
}

// std::invalid_argument or std::logic_error with the message, a line break and the stack.
template <class E>
[[noreturn]] void RaiseStandardException(const boost::source_location& location, const char* message)
{
    boost::throw_exception(AttachCallStack(E(message)), location);
}

} // namespace Korvel
