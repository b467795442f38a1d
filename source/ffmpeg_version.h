// Which option sets the RTSP socket timeout depends on the FFmpeg version: before libavformat 59
// (FFmpeg 4.x, still shipped by Ubuntu 22.04 and Debian 11) "timeout" on an RTSP input means
// "listen for an incoming connection" and the socket timeout is "stimeout"; from 59 on
// (FFmpeg 5) "timeout" is the socket timeout and "stimeout" is gone. The in-process demuxer asks
// the loaded library; the ffmpeg and ffprobe programs are asked with "-version" once per process.
#pragma once

#include <string>

#include "source/probe_output.h"

namespace velkor {

// The libavformat major version of the program `tool` ("ffmpeg" or "ffprobe") found in PATH,
// asked once per tool and process (thread-safe); -1 when it cannot be learnt.
int ToolLibavformatMajor(const std::string& tool);

}  // namespace velkor
