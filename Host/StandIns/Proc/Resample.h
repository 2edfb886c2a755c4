#pragma once

#include <Korvel/Proc/Effects.h>

#include <boost/intrusive_ptr.hpp>

namespace Korvel::Proc::StandIns {

// The host's resampler over libswresample.
boost::intrusive_ptr<IResample> CreateResample();

} // namespace Korvel::Proc::StandIns
