// V4L2SourceAdapter is the input source for `--source v4l2`. It only opens and closes a
// V4L2Camera of its own: it never delivers packets, because the camera input is served by the
// legacy capture pipeline (PipelineApp), which reads the camera with its own V4L2Camera.
//
// Lifecycle: constructed closed (no I/O) -> Open (no-op when open) -> Close (no-op when closed)
// -> destroyed (closes when open). Threading: one thread, like every IInputSource.
#pragma once

#include <string>

#include "common/app_config.h"
#include "source/input_source.h"
#include "source/v4l2_camera.h"

namespace velkor {

class V4L2SourceAdapter : public IInputSource {
 public:
  // Takes the camera settings (--device, --camera-width, --camera-height, --fps) into a legacy
  // record whose other fields keep their defaults.
  explicit V4L2SourceAdapter(const AppConfigV2& config);
  ~V4L2SourceAdapter() override;
  V4L2SourceAdapter(const V4L2SourceAdapter&) = delete;
  V4L2SourceAdapter& operator=(const V4L2SourceAdapter&) = delete;

  const char* Name() const override { return "V4L2SourceAdapter"; }
  bool Open() override;
  void Close() override;
  SourceDescriptor Describe() const override;
  std::string LastError() const override { return last_error_; }

  const brannik::AppConfig& legacy_config() const { return legacy_config_; }
  bool opened() const { return opened_; }

 private:
  AppConfigV2 config_;
  brannik::AppConfig legacy_config_;
  brannik::V4L2Camera camera_;
  bool opened_ = false;
  std::string last_error_;
};

}  // namespace velkor
