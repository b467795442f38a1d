// Test media for the codec tests: clips made by ffmpeg from lavfi sources at test time, their raw
// NV12 reference pictures, and picture comparisons. Header-only; shared by tests/codec and
// tests/platform/mpp.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/support/process.h"

namespace test_media {

inline std::vector<uint8_t> ReadBytes(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(file)),
                              std::istreambuf_iterator<char>());
}

inline bool WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream file(path, std::ios::binary);
  file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(file);
}

// A folder of media made once per build tree and reused by later test processes: `make` fills a
// private folder, which then takes the shared name atomically (a concurrent maker that loses the
// race discards its copy). Returns the folder, or "" when making failed.
inline std::string CachedMediaDir(const std::string& name,
                                  const std::function<bool(const std::string&)>& make) {
  const std::string root = std::string(TESMORA_BINARY_DIR) + "/test-media";
  mkdir(root.c_str(), 0755);
  const std::string dir = root + "/" + name;
  struct stat st;
  if (stat((dir + "/complete").c_str(), &st) == 0) return dir;
  const std::string tmp = dir + ".tmp." + std::to_string(getpid());
  testing_support::RunProcess({"rm", "-rf", tmp}, 30000);
  if (mkdir(tmp.c_str(), 0755) != 0) return "";
  if (!make(tmp)) {
    testing_support::RunProcess({"rm", "-rf", tmp}, 30000);
    return "";
  }
  std::FILE* marker = std::fopen((tmp + "/complete").c_str(), "w");
  if (marker != nullptr) std::fclose(marker);
  if (std::rename(tmp.c_str(), dir.c_str()) != 0) {
    testing_support::RunProcess({"rm", "-rf", tmp}, 30000);  // another process was first
  }
  return stat((dir + "/complete").c_str(), &st) == 0 ? dir : "";
}

// Runs ffmpeg quietly with `args` (output path last); true when it exits with 0.
inline bool Ffmpeg(const std::vector<std::string>& args, std::string* err = nullptr) {
  std::vector<std::string> argv = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-y"};
  argv.insert(argv.end(), args.begin(), args.end());
  const testing_support::ProcessResult r = testing_support::RunProcess(argv, 120000);
  if (err != nullptr) *err = r.err;
  return r.exit_code == 0 && !r.timed_out;
}

// The lavfi source every clip is made from: moving test pattern, `frames` pictures.
inline std::string Source(int width, int height, int frames, int rate = 25) {
  return "testsrc2=size=" + std::to_string(width) + "x" + std::to_string(height) +
         ":rate=" + std::to_string(rate) + ",trim=end_frame=" + std::to_string(frames);
}

// Raw NV12 pictures of the source, tightly packed (width x height luma, then chroma).
inline std::vector<uint8_t> RawNv12(const std::string& dir, int width, int height, int frames) {
  const std::string path = dir + "/ref_" + std::to_string(width) + "x" + std::to_string(height) + ".nv12";
  if (!Ffmpeg({"-f", "lavfi", "-i", Source(width, height, frames), "-pix_fmt", "nv12", "-f",
               "rawvideo", path})) {
    return {};
  }
  return ReadBytes(path);
}

// PSNR in dB of `width` x `height` luma+chroma of an NV12 picture with strides against a packed
// reference picture. 99 for identical pictures.
inline double PsnrNv12(const uint8_t* picture, int hor_stride, int ver_stride, const uint8_t* ref,
                       int width, int height) {
  double sse = 0;
  size_t count = 0;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const double d = double(picture[size_t(y) * hor_stride + x]) - ref[size_t(y) * width + x];
      sse += d * d;
      ++count;
    }
  }
  const uint8_t* uv = picture + size_t(hor_stride) * ver_stride;
  const uint8_t* ref_uv = ref + size_t(width) * height;
  for (int y = 0; y < height / 2; ++y) {
    for (int x = 0; x < width; ++x) {
      const double d = double(uv[size_t(y) * hor_stride + x]) - ref_uv[size_t(y) * width + x];
      sse += d * d;
      ++count;
    }
  }
  if (sse == 0) return 99.0;
  return 10.0 * std::log10(255.0 * 255.0 * double(count) / sse);
}

// Fills an NV12 picture with a moving diagonal ramp (frame `index`).
inline void PaintNv12(uint8_t* dst, int width, int height, int hor_stride, int ver_stride,
                      int index) {
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      dst[size_t(y) * hor_stride + x] = uint8_t((5 * index + 2 * y + 3 * x) & 0xFF);
    }
  }
  uint8_t* uv = dst + size_t(hor_stride) * ver_stride;
  for (int y = 0; y < height / 2; ++y) {
    for (int x = 0; x + 1 < width; x += 2) {
      uv[size_t(y) * hor_stride + x] = uint8_t(96 + ((3 * index + x / 2) % 64));
      uv[size_t(y) * hor_stride + x + 1] = uint8_t(160 - ((2 * index + y) % 64));
    }
  }
}

struct ProbeResult {
  std::string codec_name;
  int width = 0;
  int height = 0;
  int frames = -1;
};

// ffprobe's view of the first video stream of `path`, counting decoded frames.
inline ProbeResult Probe(const std::string& path, const std::string& format = "") {
  std::vector<std::string> argv = {"ffprobe", "-v", "error"};
  if (!format.empty()) {
    argv.push_back("-f");
    argv.push_back(format);
  }
  const std::vector<std::string> rest = {"-count_frames", "-select_streams", "v:0",
                                         "-show_entries",
                                         "stream=codec_name,width,height,nb_read_frames", "-of",
                                         "default=noprint_wrappers=1", path};
  argv.insert(argv.end(), rest.begin(), rest.end());
  const testing_support::ProcessResult r = testing_support::RunProcess(argv, 60000);
  ProbeResult out;
  size_t start = 0;
  const std::string& text = r.out;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    const size_t eq = line.find('=');
    if (eq != std::string::npos) {
      const std::string key = line.substr(0, eq);
      const std::string value = line.substr(eq + 1);
      if (key == "codec_name") out.codec_name = value;
      if (key == "width") out.width = std::atoi(value.c_str());
      if (key == "height") out.height = std::atoi(value.c_str());
      if (key == "nb_read_frames") out.frames = std::atoi(value.c_str());
    }
    start = end + 1;
  }
  return out;
}

}  // namespace test_media
