// The parsers of the ffmpeg tools' output: the ffprobe answer line, frame-rate texts, pixel
// format names and the "-version" text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "source/probe_output.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const velkor::ProbedStream stream = velkor::ParseProbeLine(text);
  if (stream.frame_rate != 0.0 && (stream.frame_rate < 1.0 || stream.frame_rate > 240.0))
    std::abort();
  velkor::IsHighBitDepthPixelFormat(stream.pixel_format);
  velkor::IsHighBitDepthPixelFormat(text);
  velkor::ParseFrameRate(text);
  const int major = velkor::LibavformatMajorFromVersionText(text);
  if (major < -1) std::abort();
  velkor::RtspSocketTimeoutOption(major);
  return 0;
}
