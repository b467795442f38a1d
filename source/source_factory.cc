/*
 * Turns the configured source kind into a closed input source; one class serves cameras and files,
 * and an unknown kind yields null.
 */
#include "source/source_factory.h"

#include "source/rtsp_source.h"
#include "source/v4l2_source_adapter.h"

namespace velkor {

std::unique_ptr<IInputSource> CreateInputSource(const AppConfigV2& config) {
  switch (config.source) {
    case kV4l2:
      return std::make_unique<V4L2SourceAdapter>(config);
    case kRtsp:
    case kLocalVideo:
      return std::make_unique<RtspSource>(config);
    default:
      return nullptr;
  }
}

}  // namespace velkor
