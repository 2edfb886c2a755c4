/*
 * Defines the processing exceptions as sibling types under one base, so a handler can pick one
 * kind or take them all as ProcException. They hold no data of their own: details travel as
 * boost::error_info tags, which RaiseException attaches before throwing.
 */
#pragma once

#include <Korvel/Exceptions/Exception.h>
#include <Korvel/MediaType.h>

#include <string>

namespace Korvel::Proc {

// The base is not virtual, so don't derive one class from two of the siblings: ProcException would
// be ambiguous and its handlers would not match.
class KORVEL_API ProcException : public Korvel::Exception {
public:
    // RaiseException default-constructs the exception before adding tags, so keep this
    // constructor.
    ProcException() = default;
    ProcException(const ProcException&) = default;
    ~ProcException() noexcept override = default;
};

class KORVEL_API DecoderException : public ProcException {
public:
    DecoderException() = default;
    DecoderException(const DecoderException&) = default;
    ~DecoderException() noexcept override = default;
};

class KORVEL_API ParserException : public ProcException {
public:
    ParserException() = default;
    ParserException(const ParserException&) = default;
    ~ParserException() noexcept override = default;
};

class KORVEL_API FilterException : public ProcException {
public:
    FilterException() = default;
    FilterException(const FilterException&) = default;
    ~FilterException() noexcept override = default;
};

class KORVEL_API SettingsException : public ProcException {
public:
    SettingsException() = default;
    SettingsException(const SettingsException&) = default;
    ~SettingsException() noexcept override = default;
};

using TagMediaType = boost::error_info<struct TagMediaTypeId, Korvel::MediaType>;
using TagCodecID = boost::error_info<struct TagCodecIDId, std::string>;
// The host's tag name is spelled this way.
using TagCodecImlp = boost::error_info<struct TagCodecImlpId, std::string>;

} // namespace Korvel::Proc
