// Codec benchmark: frames per second of MppDecoder and MppEncoder on the software platform,
// next to the ffmpeg command line doing the same work on the same input, at 720p and 1080p.
//
//   build/tests/bench/codec/codec_bench [frames]      (default 120 frames per run)
//
// Inputs are made with ffmpeg's testsrc2 into a scratch folder. ffmpeg's figure comes from its own
// -benchmark real time (process start excluded) for decoding to the null muxer, or for encoding
// the raw NV12 pictures with the settings the stand-in uses (x264 preset as in the stand-in with
// zerolatency tuning, x265 ultrafast/zerolatency, MJPEG quantiser 4); ffmpeg decodes with its
// default frame threads, the stand-in on its decoder thread beside the caller (slice threads
// within it: frame threads need every unit to hold a whole picture). A ratio above 1
// means the stand-in is faster.
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "codec/mpp_decoder.h"
#include "codec/mpp_encoder.h"
#include "tests/support/codec_media.h"
#include "tests/support/process.h"

namespace {

using brannik::InputCodec;

double NowSeconds() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// Real time ffmpeg reports for its own work (-benchmark "rtime", process start excluded), in
// seconds; negative when it failed.
double TimeFfmpeg(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"ffmpeg", "-hide_banner", "-nostats", "-loglevel",
                                   "info",   "-benchmark",   "-y"};
  argv.insert(argv.end(), args.begin(), args.end());
  const testing_support::ProcessResult r = testing_support::RunProcess(argv, 600000);
  if (r.exit_code != 0) return -1;
  const size_t at = r.err.rfind("rtime=");
  if (at == std::string::npos) return -1;
  return std::atof(r.err.c_str() + at + 6);
}

std::vector<std::vector<uint8_t>> SplitJpegs(const std::vector<uint8_t>& stream) {
  std::vector<std::vector<uint8_t>> out;
  size_t start = std::string::npos;
  for (size_t i = 0; i + 1 < stream.size(); ++i) {
    if (stream[i] != 0xFF) continue;
    if (stream[i + 1] == 0xD8 && start == std::string::npos) start = i;
    if (stream[i + 1] == 0xD9 && start != std::string::npos) {
      out.emplace_back(stream.begin() + long(start), stream.begin() + long(i) + 2);
      start = std::string::npos;
    }
  }
  return out;
}

struct Row {
  std::string what;
  std::string size;
  double standin_fps;
  double ffmpeg_fps;
};

double DecodeFps(InputCodec codec, const std::vector<uint8_t>& stream,
                 const std::vector<std::vector<uint8_t>>& jpegs, int width, int height,
                 int* pictures) {
  brannik::MppDecoder decoder;
  *pictures = 0;
  if (!decoder.Open(codec, 30, width, height, [&](const brannik::DecodedFrame&) { ++*pictures; })) {
    return 0;
  }
  const double t0 = NowSeconds();
  if (codec == InputCodec::kMjpeg) {
    for (size_t i = 0; i < jpegs.size(); ++i) {
      if (!decoder.Decode(jpegs[i].data(), jpegs[i].size(), i + 1 == jpegs.size(), i)) return 0;
    }
  } else {
    const size_t chunk = 65536;
    for (size_t off = 0; off < stream.size(); off += chunk) {
      const size_t n = std::min(chunk, stream.size() - off);
      if (!decoder.Decode(stream.data() + off, n, false, off)) return 0;
    }
    if (!decoder.Decode(nullptr, 0, true, 0)) return 0;
  }
  const double seconds = NowSeconds() - t0;
  return seconds > 0 ? *pictures / seconds : 0;
}

double EncodeFps(InputCodec codec, const std::vector<uint8_t>& raw, int width, int height,
                 int frames, int bitrate, size_t* bytes) {
  brannik::MppEncoder encoder;
  *bytes = 0;
  if (!encoder.Open(width, height, 30, bitrate, codec)) return 0;
  const size_t picture = size_t(width) * height * 3 / 2;
  std::vector<uint8_t> packet;
  const double t0 = NowSeconds();
  for (int i = 0; i < frames; ++i) {
    // Lay the packed source picture out with the encoder's strides, as a renderer would.
    const uint8_t* src = raw.data() + picture * size_t(i);
    uint8_t* dst = encoder.input_addr();
    const size_t stride = size_t(encoder.hor_stride());
    for (int y = 0; y < height; ++y) std::memcpy(dst + y * stride, src + size_t(y) * width, width);
    uint8_t* uv = dst + stride * size_t(encoder.ver_stride());
    for (int y = 0; y < height / 2; ++y) {
      std::memcpy(uv + y * stride, src + size_t(width) * height + size_t(y) * width, width);
    }
    if (!encoder.EncodeCurrentFrame(uint64_t(i) * 33, &packet, nullptr)) return 0;
    *bytes += packet.size();
  }
  const double seconds = NowSeconds() - t0;
  return seconds > 0 ? frames / seconds : 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int frames = argc > 1 ? std::max(10, std::atoi(argv[1])) : 120;
  testing_support::TempDir dir;
  std::vector<Row> rows;
  struct Size {
    int w, h, bitrate;
    const char* name;
  };
  for (const Size& s : {Size{1280, 720, 2000000, "720p"}, Size{1920, 1080, 4000000, "1080p"}}) {
    const std::string dims = std::to_string(s.w) + "x" + std::to_string(s.h);
    const std::string src = testing_support::Source(s.w, s.h, frames, 30);
    const std::string raw_path = dir.File(dims + ".nv12");
    const std::string h264 = dir.File(dims + ".h264");
    const std::string h265 = dir.File(dims + ".hevc");
    const std::string mjpeg = dir.File(dims + ".mjpeg");
    if (!testing_support::Ffmpeg(
            {"-f", "lavfi", "-i", src, "-pix_fmt", "nv12", "-f", "rawvideo", raw_path}) ||
        !testing_support::Ffmpeg({"-f", "lavfi", "-i", src, "-c:v", "libx264", "-b:v", "4M",
                                  "-pix_fmt", "yuv420p", "-f", "h264", h264}) ||
        !testing_support::Ffmpeg({"-f", "lavfi", "-i", src, "-c:v", "libx265", "-b:v", "4M",
                                  "-x265-params", "log-level=error", "-pix_fmt", "yuv420p", "-f",
                                  "hevc", h265}) ||
        !testing_support::Ffmpeg({"-f", "lavfi", "-i", src, "-c:v", "mjpeg", "-q:v", "4",
                                  "-pix_fmt", "yuvj420p", "-f", "mjpeg", mjpeg})) {
      std::fprintf(stderr, "could not make the %s inputs with ffmpeg\n", s.name);
      return 1;
    }
    const std::vector<uint8_t> raw = testing_support::ReadBytes(raw_path);
    const std::vector<std::vector<uint8_t>> jpegs = SplitJpegs(testing_support::ReadBytes(mjpeg));
    struct Dec {
      const char* what;
      InputCodec codec;
      std::string path;
      const char* format;
    };
    for (const Dec& d : {Dec{"decode h264", InputCodec::kH264, h264, "h264"},
                         Dec{"decode h265", InputCodec::kH265, h265, "hevc"},
                         Dec{"decode mjpeg", InputCodec::kMjpeg, mjpeg, "mjpeg"}}) {
      int pictures = 0;
      const double fps =
          DecodeFps(d.codec, testing_support::ReadBytes(d.path), jpegs, s.w, s.h, &pictures);
      const double t = TimeFfmpeg({"-f", d.format, "-i", d.path, "-f", "null", "-"});
      rows.push_back({d.what, s.name, fps, t > 0 ? frames / t : 0});
      if (pictures != frames)
        std::fprintf(stderr, "%s %s: %d of %d pictures\n", d.what, s.name, pictures, frames);
    }
    const std::vector<std::string> raw_in = {"-f", "rawvideo", "-pix_fmt", "nv12", "-s",
                                             dims, "-r",       "30",       "-i",   raw_path};
    struct Enc {
      const char* what;
      InputCodec codec;
      std::vector<std::string> args;
    };
    const std::string kbps = std::to_string(s.bitrate / 1000) + "k";
    for (const Enc& e :
         {Enc{"encode h264",
              InputCodec::kH264,
              {"-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-x264-params",
               "cabac=1:8x8dct=1", "-b:v", kbps, "-f", "h264", "/dev/null"}},
          Enc{"encode h265",
              InputCodec::kH265,
              {"-c:v", "libx265", "-preset", "ultrafast", "-tune", "zerolatency", "-b:v", kbps,
               "-x265-params", "log-level=error", "-f", "hevc", "/dev/null"}},
          Enc{"encode mjpeg",
              InputCodec::kMjpeg,
              {"-c:v", "mjpeg", "-q:v", "4", "-pix_fmt", "yuvj420p", "-f", "mjpeg",
               "/dev/null"}}}) {
      size_t bytes = 0;
      const double fps = EncodeFps(e.codec, raw, s.w, s.h, frames, s.bitrate, &bytes);
      std::vector<std::string> args = raw_in;
      args.insert(args.end(), e.args.begin(), e.args.end());
      const double t = TimeFfmpeg(args);
      rows.push_back({e.what, s.name, fps, t > 0 ? frames / t : 0});
    }
  }
  std::printf("%-14s %-6s %12s %12s %8s\n", "work", "size", "stand-in fps", "ffmpeg fps", "ratio");
  for (const Row& r : rows) {
    std::printf("%-14s %-6s %12.1f %12.1f %8.2f\n", r.what.c_str(), r.size.c_str(), r.standin_fps,
                r.ffmpeg_fps, r.ffmpeg_fps > 0 ? r.standin_fps / r.ffmpeg_fps : 0.0);
  }
  return 0;
}
