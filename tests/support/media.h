// Test media made with ffmpeg from its lavfi sources, cached in the build tree, and ffprobe's
// view of files and streams.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace testing_support {

// Runs ffmpeg quietly (no standard input, errors only, overwriting) with `args`, output last.
// True when it exits with 0 within two minutes; otherwise its error text goes to `error`.
bool Ffmpeg(const std::vector<std::string>& args, std::string* error = nullptr);

// The media file or folder <build>/test-media/`name`, made once per build tree and reused by
// later test processes. `make` writes a private path (a file or a folder) that then takes the
// shared name atomically, so that tests running in parallel never see half of it. "" when
// making failed.
std::string CachedMedia(const std::string& name,
                        const std::function<bool(const std::string& path)>& make);

// `frames` JPEG pictures of width x height (testsrc2, 30 per second of motion) concatenated in
// one cached file. "" on failure.
std::string MakeMjpegPictures(int width, int height, int frames);

// ffprobe's view of the first video stream of a file or URL, with its frames counted.
struct StreamInfo {
  std::string codec;  // empty when ffprobe failed
  int width = 0;
  int height = 0;
  int frames = 0;
};
// `options` go before the location (for example {"-f", "mjpeg"}).
StreamInfo ProbeVideo(const std::string& location, const std::vector<std::string>& options = {},
                      int timeout_ms = 60000);
// Reads `seconds` of an RTSP stream over `transport` ("tcp" or "udp").
StreamInfo ProbeRtsp(const std::string& url, int seconds, const std::string& transport = "tcp");

// A JPEG picture as ffprobe and ffmpeg read it: its codec, size and RGB pixels (rgb24, rows
// without padding). False with `error` when either refuses it.
struct DecodedJpeg {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgb;
  // The pixel at (x, y): R, G, B.
  const uint8_t* At(int x, int y) const {
    return rgb.data() + (static_cast<size_t>(y) * width + x) * 3;
  }
};
bool DecodeJpeg(const std::vector<uint8_t>& jpeg, DecodedJpeg* out, std::string* error);

// "key=value" lines (ffprobe -of default=nw=1, the fake camera's statistics) as a map; later
// keys win.
std::map<std::string, std::string> ParseKeyValues(const std::string& text);

}  // namespace testing_support
