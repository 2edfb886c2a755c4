#pragma once

#include <Korvel/Api.h>

#include <boost/exception/exception.hpp>
#include <boost/exception/info.hpp>

#include <exception>
#include <string>

namespace Korvel {

// Root of the host's exception family. It carries no message of its own: what() is the
// standard library's text and the message travels in TagDescription.
class KORVEL_API Exception : public virtual std::exception, public virtual boost::exception {
public:
    Exception();
    Exception(const Exception& other);
    ~Exception() noexcept override;
};

using TagDescription = boost::error_info<struct TagDescriptionId, std::string>;
using TagCallStack = boost::error_info<struct TagCallStackId, std::string>;

// Text of the calling thread's stack, one frame per line.
KORVEL_API std::string GetCallStack();

} // namespace Korvel
