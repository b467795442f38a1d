#include "tests/source/source_test_util.h"

#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

namespace testing_support {

const char kCameraLaunch[] =
    "( videotestsrc is-live=true pattern=snow ! video/x-raw,width=320,height=240,framerate=30/1 "
    "! openh264enc bitrate=4000000 gop-size=30 ! h264parse ! rtph264pay name=pay0 pt=96 "
    "config-interval=1 "
    "audiotestsrc is-live=true wave=sine ! audio/x-raw,rate=8000,channels=1 ! alawenc "
    "! rtppcmapay name=pay1 pt=8 )";

ToolRecorder::ToolRecorder() {
  old_path_ = getenv("PATH") != nullptr ? getenv("PATH") : "";
  for (const char* tool : {"ffmpeg", "ffprobe"}) {
    const std::string real = RunShell(std::string("command -v ") + tool).out;
    const std::string wrapper = dir_.File(tool);
    std::ofstream file(wrapper);
    file << "#!/bin/sh\nprintf '%s\\n' \"$0 $*\" >> \"$(dirname \"$0\")/commands\"\nexec "
         << real.substr(0, real.find('\n')) << " \"$@\"\n";
    file.close();
    chmod(wrapper.c_str(), 0755);
  }
  setenv("PATH", (dir_.path() + ":" + old_path_).c_str(), 1);
}

ToolRecorder::~ToolRecorder() { setenv("PATH", old_path_.c_str(), 1); }

std::string ToolRecorder::CommandLines() const { return ReadFile(dir_.File("commands")); }

bool RtspTestServer::Start(int port, const std::vector<std::string>& extra_args,
                           const std::string& launch) {
  Stop();
  std::vector<std::string> argv = {
      std::string(TESMORA_BINARY_DIR) + "/tests/source/rtsp_test_server", "--port",
      std::to_string(port), "--launch", launch};
  argv.insert(argv.end(), extra_args.begin(), extra_args.end());
  ChildOptions options;
  options.stdin_pipe = true;
  process_ = std::make_unique<ChildProcess>();
  if (!process_->Start(argv, options)) {
    Stop();
    return false;
  }
  // It says "READY <port>" once it listens.
  WaitFor(20000, [&] {
    process_->Drain(0);
    return process_->output().find('\n') != std::string::npos || process_->Wait(0) >= 0;
  });
  const std::string& line = process_->output();
  if (line.rfind("READY ", 0) != 0) {
    Stop();
    return false;
  }
  port_ = std::atoi(line.c_str() + 6);
  return port_ > 0;
}

void RtspTestServer::Stop() {
  if (process_) process_->Kill(SIGKILL);
  process_.reset();  // reaps it
}

std::string RtspTestServer::Url(const std::string& path) const {
  return "rtsp://127.0.0.1:" + std::to_string(port_) + path;
}

}  // namespace testing_support
