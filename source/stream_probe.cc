/*
 * Runs ffprobe on an input and turns its one line of output into codec, size, pixel format and
 * frame rate. Each set of input options is tried in turn until a run exits with status 0 and names
 * a supported codec. A run that fails leaves its reason in detail and lets the next one try, while
 * a stop or timeout ends the whole probe.
 */
#include "source/stream_probe.h"

#include <climits>
#include <cstdlib>
#include <vector>

#include "source/probe_output.h"
#include "source/tool_process.h"

namespace velkor {
namespace {

// Base-10 leading digits of `field`, or `fallback` when the field is empty; then values below
// 1 also become `fallback`.
int ParseDimension(const std::string& field, int fallback) {
  long value = fallback;
  if (!field.empty()) {
    value = std::strtol(field.c_str(), nullptr, 10);
    if (value > INT_MAX) value = 0;  // overflowed text: not a size
  }
  // Text without leading digits, such as "N/A", parses as 0 and ends up here like an overflowed
  // number. The fallback itself is not checked and is returned even when below 1.
  if (value < 1) value = fallback;
  return static_cast<int>(value);
}

}  // namespace

bool ProbeWithFfprobe(const ProbeRequest& request, ToolCapture* capture, StreamInfo* info,
                      std::string* detail) {
  const std::string base =
      "ffprobe -v error -select_streams v:0 -show_entries "
      "stream=codec_name,width,height,pix_fmt,r_frame_rate,avg_frame_rate -of csv=p=0 ";
  for (const ToolOptions& options : InputAttempts(request.local_file, request.tool_options)) {
    ToolInput input;
    input.Prepare(request.location, options, request.hide_location, "ffprobe", "");
    ToolProcess probe;
    if (!capture->Launch(base + input.arguments(), "ffprobe", &probe, input.fd())) {
      *detail = "Failed to launch ffprobe";
      continue;
    }
    // The deadline bounds the probe: a camera that accepts the connection and then says
    // nothing must not hold a reconnect longer than the timeout.
    std::string output;
    uint8_t buffer[512];
    size_t count = 0;
    ToolProcess::ReadResult result;
    while ((result = probe.Read(buffer, sizeof(buffer), request.deadline_ms, &count)) ==
           ToolProcess::ReadResult::kData) {
      output.append(reinterpret_cast<const char*>(buffer), count);
    }
    if (result == ToolProcess::ReadResult::kTimeout ||
        result == ToolProcess::ReadResult::kStopped) {
      // The tool is stopped before its capture is discarded. There is no next run, because the
      // deadline is one fixed moment shared by all of them.
      probe.Stop();
      capture->ReadAndClear();
      *detail =
          result == ToolProcess::ReadResult::kStopped ? "stop requested" : "ffprobe timed out";
      return false;
    }
    const int status = probe.Wait();

    *detail = capture->ReadAndClear();
    // With both streams empty, detail stays empty too, and ProbeStreamInfo puts in a text of its
    // own. After a success detail may hold the plain output, so it means something only when the
    // result is false.
    if (detail->empty()) *detail = output;

    while (!output.empty() && (output.back() == '\n' || output.back() == '\r')) output.pop_back();
    if (output.empty()) continue;
    if (status != 0) continue;

    const ProbedStream probed = ParseProbeLine(output);
    const std::string& codec = probed.codec;
    // info is first written once the codec is recognised, and that path always returns true, so a
    // failed probe leaves it untouched.
    if (codec == "h264") {
      info->codec = brannik::InputCodec::kH264;
    } else if (codec == "hevc" || codec == "h265") {
      info->codec = brannik::InputCodec::kH265;
    } else if (codec == "mjpeg") {
      info->codec = brannik::InputCodec::kMjpeg;
    } else {
      *detail = "Unsupported codec from ffprobe: " + codec;
      continue;
    }
    info->width = ParseDimension(probed.width, request.fallback_width);
    info->height = ParseDimension(probed.height, request.fallback_height);
    info->pixel_format = probed.pixel_format;
    info->frame_rate = probed.frame_rate;
    return true;
  }
  return false;
}

}  // namespace velkor
