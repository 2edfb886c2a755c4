#pragma once

#include <glog/logging.h>

// A verbose trace at a fixed level, written as an INFO message from the component's source file.
#define QUODRIN_TRACE(level, sourceFile) \
    if (FLAGS_v < (level)) {            \
    } else                              \
        ::google::LogMessage((sourceFile), __LINE__, ::google::GLOG_INFO).stream()
