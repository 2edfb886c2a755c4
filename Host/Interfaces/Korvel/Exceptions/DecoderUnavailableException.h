/*
 * Gives an unavailable decoder its own exception type, which handlers for ProcException catch but
 * those for DecoderException don't.
 */
#pragma once

#include <Korvel/Exceptions/ProcExceptions.h>

namespace Korvel::Proc {

class KORVEL_API DecoderUnavailableException : public ProcException {
public:
    DecoderUnavailableException();
    DecoderUnavailableException(const DecoderUnavailableException& other);
    ~DecoderUnavailableException() noexcept override;
};

} // namespace Korvel::Proc
