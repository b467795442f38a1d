// Helpers of the source tests: wrappers that record the external tools' command lines, and the
// stand-in RTSP camera process.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/process.h"

namespace testing_support {

// Puts wrappers of ffmpeg and ffprobe first on PATH that record their command lines and then
// run the real tools. PATH is restored by the destructor.
class ToolRecorder {
 public:
  ToolRecorder();
  ~ToolRecorder();
  // Every recorded command line, one per line.
  std::string CommandLines() const;

 private:
  TempDir dir_;
  std::string old_path_;
};

// H.264 video (live test pattern) plus A-law audio, the stand-in camera's default media.
extern const char kCameraLaunch[];

// The stand-in RTSP camera (tests/source/rtsp_test_server) as a child process. It exits when its
// standard input closes, so it never outlives the test.
class RtspTestServer {
 public:
  // Starts the server; port 0 picks a free one. Waits (bounded) until it listens.
  bool Start(int port = 0, const std::vector<std::string>& extra_args = {},
             const std::string& launch = kCameraLaunch);
  // Kills the server at once (the camera goes away) and reaps it.
  void Stop();
  int port() const { return port_; }
  pid_t pid() const { return process_ ? process_->pid() : -1; }
  std::string Url(const std::string& path = "/cam") const;

 private:
  std::unique_ptr<ChildProcess> process_;
  int port_ = 0;
};

}  // namespace testing_support
