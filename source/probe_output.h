// The answer of the stream probe, as ffprobe prints it for
//   -show_entries stream=codec_name,width,height,pix_fmt,r_frame_rate,avg_frame_rate -of csv=p=0
// (one line: codec name, width, height, pixel format, real base frame rate, average frame rate;
// ffprobe keeps this order whatever the order asked), the checks made on it, and the version
// text of the ffmpeg tools.
#pragma once

#include <string>

namespace velkor {

struct ProbedStream {
  std::string codec;  // "h264", "hevc", ... as printed; empty when there was no line
  std::string width;  // the fields as printed (sizes are read by the caller's rules)
  std::string height;
  std::string pixel_format;  // "yuv420p", "yuv420p10le", ...; empty when not printed
  double frame_rate = 0.0;   // frames per second; 0 when neither rate is a usable one
};

// Splits the first line of `text` at its commas. Missing fields stay empty; line ends are
// removed. Never fails: a field that is not there is simply empty.
ProbedStream ParseProbeLine(const std::string& text);

// Frames per second of an FFmpeg rate text ("25/1", "30000/1001", "25"), or 0 when it is not a
// rate a camera or file plays at (0/0, negative, above 240 fps, not a number).
double ParseFrameRate(const std::string& text);

// True for pixel formats of more than 8 bits per sample ("yuv420p10le", "p010le", "gray12be",
// ...), which the hardware decoder's 8-bit output path cannot deliver.
bool IsHighBitDepthPixelFormat(const std::string& name);

// "stimeout" for a libavformat major version below 59, else "timeout".
const char* RtspSocketTimeoutOption(int libavformat_major);

// The libavformat major version in the text of "ffmpeg -version" / "ffprobe -version" (its line
// "libavformat    58. 76.100 / 58. 76.100"), or -1 when there is no such line.
int LibavformatMajorFromVersionText(const std::string& text);

}  // namespace velkor
