/*
 * Wraps a V4L2 camera as an input source, with opened_ keeping repeated Open and Close calls from
 * reaching it.
 */
#include "source/v4l2_source_adapter.h"

namespace velkor {

V4L2SourceAdapter::V4L2SourceAdapter(const AppConfigV2& config)
    : config_(config), legacy_config_(CameraSettings(config)) {}

V4L2SourceAdapter::~V4L2SourceAdapter() { Close(); }

bool V4L2SourceAdapter::Open() {
  if (opened_) return true;
  if (!camera_.Open(legacy_config_)) {
    // opened_ stays false here, so a later Open tries the device again. The camera has already
    // cleaned up after itself.
    last_error_ = "Failed to open V4L2 device via legacy camera adapter";
    return false;
  }
  opened_ = true;
  return true;
}

void V4L2SourceAdapter::Close() {
  if (!opened_) return;
  camera_.Close();
  opened_ = false;
}

SourceDescriptor V4L2SourceAdapter::Describe() const {
  SourceDescriptor descriptor;
  descriptor.type = kV4l2;
  descriptor.label = "v4l2-local-input";
  descriptor.location = config_.device;
  descriptor.compressed = true;
  descriptor.raw = true;
  return descriptor;
}

}  // namespace velkor
