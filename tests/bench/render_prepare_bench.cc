// Per-branch picture preparation at 1080p -> 720p: the 2D-engine path (import, letterbox scale
// into the encoder picture, OSD clock blend, release) against ffmpeg's scaler (libswscale,
// bilinear) doing the same scale plus the same blend. Prints microseconds per frame and the
// ratio. Not a test: run it by hand (render_prepare_bench [frames]).

#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

extern "C" {
#include <libswscale/swscale.h>
#include <libavutil/pixfmt.h>
}

#include "output/rga_processor.h"
#include "output/watermark_renderer.h"

namespace {

constexpr int kSrcW = 1920, kSrcH = 1080, kDstW = 1280, kDstH = 720;

struct Memfd {
  explicit Memfd(size_t size) : size(size) {
    fd = memfd_create("bench", MFD_CLOEXEC);
    if (fd < 0 || ftruncate(fd, static_cast<off_t>(size)) != 0) std::abort();
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) std::abort();
    data = static_cast<uint8_t*>(p);
  }
  ~Memfd() {
    munmap(data, size);
    close(fd);
  }
  int fd = -1;
  uint8_t* data = nullptr;
  size_t size = 0;
};

double MicrosPerFrame(int frames, const std::function<void()>& body) {
  for (int i = 0; i < 5; ++i) body();  // warm up
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < frames; ++i) body();
  const auto end = std::chrono::steady_clock::now();
  return std::chrono::duration<double, std::micro>(end - start).count() / frames;
}

}  // namespace

int main(int argc, char** argv) {
  const int frames = argc > 1 ? std::atoi(argv[1]) : 200;
  Memfd src(static_cast<size_t>(kSrcW) * 1088 * 3 / 2);
  for (size_t i = 0; i < src.size; ++i) src.data[i] = static_cast<uint8_t>((i * 7) ^ (i >> 11));
  Memfd dst(static_cast<size_t>(kDstW) * kDstH * 3 / 2);

  brannik::DecodedFrame frame;
  frame.width = kSrcW;
  frame.height = kSrcH;
  frame.hor_stride = kSrcW;
  frame.ver_stride = 1088;
  frame.format = 0;
  frame.fd = src.fd;
  frame.virt_addr = src.data;
  brannik::EncoderPicture picture;
  picture.fd = dst.fd;
  picture.addr = dst.data;
  picture.width = kDstW;
  picture.height = kDstH;
  picture.hor_stride = kDstW;
  picture.ver_stride = kDstH;
  const brannik::WatermarkRenderer renderer;
  const brannik::WatermarkImage osd = renderer.Render(brannik::SystemWallClockMs());
  const brannik::RgaProcessor processor;

  const double engine_us = MicrosPerFrame(frames, [&] {
    velkor::FrameTransformInfo t;
    if (!processor.ProcessFrame(frame, osd, picture, velkor::ResizeMode::kLetterbox, &t)) {
      std::abort();
    }
  });

  SwsContext* sws = sws_getContext(kSrcW, kSrcH, AV_PIX_FMT_NV12, kDstW, kDstH, AV_PIX_FMT_NV12,
                                   SWS_BILINEAR, nullptr, nullptr, nullptr);
  if (sws == nullptr) return 1;
  const uint8_t* const src_planes[2] = {src.data, src.data + kSrcW * 1088};
  const int src_strides[2] = {kSrcW, kSrcW};
  uint8_t* const dst_planes[2] = {dst.data, dst.data + kDstW * kDstH};
  const int dst_strides[2] = {kDstW, kDstW};
  const double sws_us = MicrosPerFrame(frames, [&] {
    sws_scale(sws, src_planes, src_strides, 0, kSrcH, dst_planes, dst_strides);
    brannik::BlendRgbaOverNv12(osd, dst.data, kDstW, kDstH, kDstW, kDstH);
  });
  sws_freeContext(sws);

  std::printf("prepare %dx%d -> %dx%d letterbox + OSD, %d frames\n", kSrcW, kSrcH, kDstW, kDstH,
              frames);
  std::printf("  2D-engine stand-in : %8.1f us/frame\n", engine_us);
  std::printf("  libswscale bilinear: %8.1f us/frame\n", sws_us);
  std::printf("  ratio stand-in/swscale: %.2f\n", engine_us / sws_us);
  return 0;
}
