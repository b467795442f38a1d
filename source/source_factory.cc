#include "source/source_factory.h"

#include "common/logger.h"
#include "source/rtsp_source.h"

namespace velkor {

namespace {

// The V4L2 camera adapter is built on the legacy V4L2Camera; until that adapter is part of
// this library the camera input cannot be created, and the caller reports the failure.
std::unique_ptr<IInputSource> CreateV4l2Source(const AppConfigV2& config) {
  LogMessage(Logger::kError, "APP") << "V4L2 source adapter is not available in this build, device="
                                    << config.device << "\n";
  return nullptr;
}

}  // namespace

std::unique_ptr<IInputSource> CreateInputSource(const AppConfigV2& config) {
  switch (config.source) {
    case kV4l2:
      return CreateV4l2Source(config);
    case kRtsp:
    case kLocalVideo:
      return std::make_unique<RtspSource>(config);
    default:
      return nullptr;
  }
}

}  // namespace velkor
