// Creates the input source that a configuration selects. No I/O happens here: nothing is
// opened until the caller calls Open on the result.
#pragma once

#include <memory>

#include "common/app_config.h"
#include "source/input_source.h"

namespace velkor {

// kRtsp and kLocalVideo give an RtspSource; kV4l2 gives the V4L2 camera adapter; any other
// value gives null. Ownership passes to the caller.
std::unique_ptr<IInputSource> CreateInputSource(const AppConfigV2& config);

}  // namespace velkor
