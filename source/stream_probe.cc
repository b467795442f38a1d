// RtspSource::ProbeStreamInfo: learns codec and picture size of the first video stream.
// Probing never stops the source from opening; a failed probe falls back to H.264 at the
// configured camera size.
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/logger.h"
#include "source/libav_demux.h"
#include "source/probe_output.h"
#include "source/rtsp_source.h"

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
  if (value < 1) value = fallback;
  return static_cast<int>(value);
}

}  // namespace

bool RtspSource::LocationCarriesCredentials() const {
  return !IsLocalVideo() && EffectiveInputLocation() != DisplayInputLocation();
}

bool RtspSource::CheckProbedFormat() {
  if (!IsHighBitDepthPixelFormat(pixel_format_)) return true;
  last_error_ = "Unsupported pixel format " + pixel_format_ +
                ": the decoder delivers 8-bit pictures only";
  return false;
}

bool RtspSource::ProbeStreamInfo() {
  pixel_format_.clear();
  frame_rate_ = 0.0;
  std::string detail;
  // A command line is readable by every local user (the process list), so a URL carrying
  // credentials is probed in process whenever the FFmpeg libraries are there (and are the
  // version whose stream layout this program knows).
  const bool in_process = LocationCarriesCredentials() && EnsureLibavLoaded(nullptr) &&
                          LibavStreamLayoutMatches();
  const bool probed = in_process ? ProbeWithLibav(&detail) : ProbeWithFfprobe(&detail);
  if (probed) return true;

  output_codec_ = brannik::InputCodec::kH264;
  output_width_ = config_.camera_width;
  output_height_ = config_.camera_height;
  last_error_ = detail.empty() ? "ffprobe returned empty stream info" : detail;
  LogMessage(Logger::kWarn, "APP")
      << (IsLocalVideo()
              ? "Local video probe failed, fallback to configured geometry and default H264. "
                "detail="
              : "RTSP probe failed, fallback to configured geometry and default H264. detail=")
      << last_error_ << " fallback_size=" << output_width_ << "x" << output_height_ << "\n";
  return true;
}

bool RtspSource::ProbeWithFfprobe(std::string* detail) {
  const std::string quoted = ShellEscape(EffectiveInputLocation());
  const std::string base =
      "ffprobe -v error -select_streams v:0 -show_entries "
      "stream=codec_name,width,height,pix_fmt,r_frame_rate,avg_frame_rate -of csv=p=0 ";
  std::vector<std::string> candidates;
  const std::string timeout = ToolTimeoutOption("ffprobe");
  if (!IsLocalVideo()) candidates.push_back(base + timeout + "-rtsp_transport tcp " + quoted);
  candidates.push_back(base + (IsLocalVideo() ? "" : timeout) + quoted);

  for (const std::string& command : candidates) {
    ToolProcess probe;
    if (!LaunchWithCapture(command, "ffprobe", &probe)) {
      *detail = "Failed to launch ffprobe";
      continue;
    }
    // The attempt's deadline bounds the probe: a camera that accepts the connection and then
    // says nothing must not hold the reconnect longer than the timeout.
    std::string output;
    uint8_t buffer[512];
    size_t count = 0;
    ToolProcess::ReadResult result;
    while ((result = probe.Read(buffer, sizeof(buffer), attempt_deadline_ms_, &count)) ==
           ToolProcess::ReadResult::kData) {
      output.append(reinterpret_cast<const char*>(buffer), count);
    }
    if (result == ToolProcess::ReadResult::kTimeout || result == ToolProcess::ReadResult::kStopped) {
      probe.Stop();
      ReadAndClearStderrFile();
      *detail = result == ToolProcess::ReadResult::kStopped ? "stop requested" : "ffprobe timed out";
      return false;
    }
    const int status = probe.Wait();

    *detail = ReadAndClearStderrFile();
    if (detail->empty()) *detail = output;

    while (!output.empty() && (output.back() == '\n' || output.back() == '\r')) output.pop_back();
    if (output.empty()) continue;
    if (status != 0) continue;

    const ProbedStream probed = ParseProbeLine(output);
    const std::string& codec = probed.codec;
    if (codec == "h264") {
      output_codec_ = brannik::InputCodec::kH264;
    } else if (codec == "hevc" || codec == "h265") {
      output_codec_ = brannik::InputCodec::kH265;
    } else if (codec == "mjpeg") {
      output_codec_ = brannik::InputCodec::kMjpeg;
    } else {
      *detail = "Unsupported codec from ffprobe: " + codec;
      continue;
    }
    output_width_ = ParseDimension(probed.width, config_.camera_width);
    output_height_ = ParseDimension(probed.height, config_.camera_height);
    pixel_format_ = probed.pixel_format;
    frame_rate_ = probed.frame_rate;
    return true;
  }
  return false;
}

}  // namespace velkor
