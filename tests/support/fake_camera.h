// Helpers for tests that capture from the fake V4L2 camera (tools/fake_v4l2): its MJPEG pictures
// (MakeMjpegPictures in media.h), the camera's settings for this process (tests linked with
// fake_v4l2_objects) or for a child process (LD_PRELOAD of libfake_v4l2.so).
#pragma once

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "tests/support/media.h"

namespace testing_support {

inline std::string FakeV4l2Library() {
  return std::string(TESMORA_BINARY_DIR) + "/tools/libfake_v4l2.so";
}

// The fake camera's settings (FAKE_V4L2_<key>=value).
class FakeCameraSettings {
 public:
  FakeCameraSettings(const std::string& device, const std::string& pictures) {
    Set("DEVICE", device);
    Set("MJPEG", pictures);
  }
  FakeCameraSettings& Set(const std::string& key, const std::string& value) {
    values_["FAKE_V4L2_" + key] = value;
    return *this;
  }
  FakeCameraSettings& Set(const std::string& key, long value) {
    return Set(key, std::to_string(value));
  }

  // The environment of a child that loads the fake with LD_PRELOAD. AddressSanitizer insists
  // on coming first in the library list; the fake is built without it, so the check is off.
  std::vector<std::string> ChildEnv() const {
    std::vector<std::string> env;
    for (const auto& [key, value] : values_) env.push_back(key + "=" + value);
    env.push_back("LD_PRELOAD=" + FakeV4l2Library());
    const char* asan = std::getenv("ASAN_OPTIONS");
    env.push_back(std::string("ASAN_OPTIONS=") + (asan != nullptr ? std::string(asan) + ":" : "") +
                  "verify_asan_link_order=0");
    return env;
  }

  const std::map<std::string, std::string>& values() const { return values_; }

 private:
  std::map<std::string, std::string> values_;
};

// Applies settings to this process (read by the fake at every open of the device) and removes
// every FAKE_V4L2_ variable again on destruction.
class ScopedFakeCamera {
 public:
  explicit ScopedFakeCamera(const FakeCameraSettings& settings) {
    Clear();
    for (const auto& [key, value] : settings.values()) setenv(key.c_str(), value.c_str(), 1);
  }
  ~ScopedFakeCamera() { Clear(); }
  ScopedFakeCamera(const ScopedFakeCamera&) = delete;
  ScopedFakeCamera& operator=(const ScopedFakeCamera&) = delete;

 private:
  static void Clear() {
    for (const char* key : {"DEVICE", "MJPEG", "FPS", "SIZE", "NOT_CAPTURE", "NO_STREAMING",
                            "MAX_BUFFERS", "REJECT_FPS", "STALL_AFTER", "STALL_MS", "EINTR_EVERY",
                            "EAGAIN_EVERY", "FAIL", "FAIL_AFTER", "STATS"}) {
      unsetenv((std::string("FAKE_V4L2_") + key).c_str());
    }
  }
};

}  // namespace testing_support
