// Helpers of the source tests: test media made with ffmpeg, log capture, child-process and
// capture-file accounting, and the stand-in RTSP camera process.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace velkor {
namespace test {

// A fresh directory under the build tree, removed by the destructor.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Runs `command` through the shell; true when it exits with status 0.
bool Run(const std::string& command);
// Runs `command` and returns its standard output.
std::string RunOutput(const std::string& command);
// Decodes `path` (forced demuxer `format`, e.g. "h264", "hevc", "mjpeg") with ffprobe and
// returns the number of decoded pictures, -1 when ffprobe fails.
int DecodedFrameCount(const std::string& path, const std::string& format);
bool WriteFile(const std::string& path, const std::vector<unsigned char>& bytes);

// Capture files of the external tools that belong to this process.
std::vector<std::string> CaptureFilesOfThisProcess();
// Pids of the live children of this process, except `ignore`.
std::vector<pid_t> ChildProcesses(pid_t ignore = -1);
size_t CountOccurrences(const std::string& text, const std::string& needle);

// Captures everything the logger writes (stdout and stderr) between construction and Stop.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  std::string Stop();

 private:
  bool active_ = true;
};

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

// The stand-in RTSP camera (tests/source/rtsp_test_server) as a child process.
class RtspTestServer {
 public:
  ~RtspTestServer() { Stop(); }
  // Starts the server; port 0 picks a free one. Waits (bounded) until it listens.
  bool Start(int port = 0, const std::vector<std::string>& extra_args = {},
             const std::string& launch = kCameraLaunch);
  // Kills the server at once (the camera goes away) and reaps it.
  void Stop();
  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  std::string Url(const std::string& path = "/cam") const;

 private:
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int port_ = 0;
};

}  // namespace test
}  // namespace velkor
