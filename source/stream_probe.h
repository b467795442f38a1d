// The two ways RtspSource learns the codec and picture size of its input's first video stream:
// the external ffprobe (every location) and the FFmpeg libraries in process (libav_demux.h;
// used for an RTSP URL that carries credentials, which must not appear on a command line).
// Which one runs, and what happens when both fail, is the source's policy (ProbeStreamInfo).
#pragma once

#include <cstdint>
#include <string>

#include "common/media_types.h"
#include "source/tool_capture.h"
#include "source/tool_input.h"

namespace velkor {

// What a probe asks and how long it may take.
struct ProbeRequest {
  std::string location;           // the effective location (a URL may carry credentials)
  bool local_file = false;        // a file: one ffprobe run, no transport option
  ToolOptions tool_options;       // ffprobe's input options (the socket timeout) or none
  bool hide_location = false;     // the location carries credentials (see ToolInput)
  int64_t socket_timeout_us = 0;  // the in-process socket timeout; 0: none
  int64_t deadline_ms = 0;        // the whole probe ends by then (velkor::MonotonicMs); 0: none
  int fallback_width = 0;         // sizes for a stream that states none (or one below 1)
  int fallback_height = 0;
};

// A probe's answer.
struct StreamInfo {
  brannik::InputCodec codec = brannik::InputCodec::kH264;
  int width = 0;
  int height = 0;
  std::string pixel_format;  // "yuv420p", ...; empty when unknown
  double frame_rate = 0.0;   // 0 when unknown
};

// Runs ffprobe on the location: for a network camera first with TCP transport, then with the
// tool's default. Its standard error goes into `capture` and becomes the failure text. True
// with `info` filled by the first run that names a supported codec; false with the reason of
// the last failure in `detail` (a stop request or the deadline ends the probe at once).
bool ProbeWithFfprobe(const ProbeRequest& request, ToolCapture* capture, StreamInfo* info,
                      std::string* detail);

}  // namespace velkor
