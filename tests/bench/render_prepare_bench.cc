// Per-branch picture preparation at 1080p -> 720p: the 2D-engine path (import, letterbox scale
// into the encoder picture, OSD clock blend, release) against ffmpeg's scaler (libswscale,
// bilinear) doing the same scale plus the same blend. Also the detection input (1080p NV12 ->
// 640x360 packed RGB inside 640x640, as the AI preprocessing asks the engine for) against
// libswscale, and the software copy the branch falls back to. Prints microseconds per frame and
// the ratios. The two sides of each pair run in alternating rounds of ten frames and the
// figures are medians of the rounds, so that other load on the machine hits both alike. Not a
// test: run it by hand (render_prepare_bench [frames]).

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include "output/nv12_picture.h"
#include "output/rga_processor.h"
#include "output/watermark_renderer.h"
#include "tests/support/pictures.h"
#include <im2d.h>

namespace {

constexpr int kSrcW = 1920, kSrcH = 1080, kDstW = 1280, kDstH = 720;

using Memfd = testing_support::MemfdBuffer;

double MicrosPerFrame(int frames, const std::function<void()>& body) {
  for (int i = 0; i < 5; ++i) body();  // warm up
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < frames; ++i) body();
  const auto end = std::chrono::steady_clock::now();
  return std::chrono::duration<double, std::micro>(end - start).count() / frames;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Two ways of doing one job, timed in alternating rounds of ten frames, so that load from other
// programs hits both alike. Medians of the rounds' microseconds per frame, and of their ratios.
struct Paired {
  double a_us;
  double b_us;
  double ratio;
};
Paired MicrosPerFramePaired(int frames, const std::function<void()>& a,
                            const std::function<void()>& b) {
  constexpr int kRound = 10;
  std::vector<double> as, bs, ratios;
  for (int done = 0; done < frames; done += kRound) {
    as.push_back(MicrosPerFrame(kRound, a));
    bs.push_back(MicrosPerFrame(kRound, b));
    ratios.push_back(as.back() / bs.back());
  }
  return {Median(as), Median(bs), Median(ratios)};
}

}  // namespace

int main(int argc, char** argv) {
  const int frames = argc > 1 ? std::atoi(argv[1]) : 200;
  Memfd src(static_cast<size_t>(kSrcW) * 1088 * 3 / 2);
  Memfd dst(static_cast<size_t>(kDstW) * kDstH * 3 / 2);
  if (!src.ok() || !dst.ok()) std::abort();
  for (size_t i = 0; i < src.size(); ++i) src.data()[i] = static_cast<uint8_t>((i * 7) ^ (i >> 11));

  brannik::DecodedFrame frame;
  frame.width = kSrcW;
  frame.height = kSrcH;
  frame.hor_stride = kSrcW;
  frame.ver_stride = 1088;
  frame.format = 0;
  frame.fd = src.fd();
  frame.virt_addr = src.data();
  brannik::EncoderPicture picture;
  picture.fd = dst.fd();
  picture.addr = dst.data();
  picture.width = kDstW;
  picture.height = kDstH;
  picture.hor_stride = kDstW;
  picture.ver_stride = kDstH;
  const brannik::WatermarkRenderer renderer;
  const brannik::WatermarkImage osd = renderer.Render(brannik::SystemWallClockMs());
  const brannik::RgaProcessor processor;

  SwsContext* sws = sws_getContext(kSrcW, kSrcH, AV_PIX_FMT_NV12, kDstW, kDstH, AV_PIX_FMT_NV12,
                                   SWS_BILINEAR, nullptr, nullptr, nullptr);
  if (sws == nullptr) return 1;
  const uint8_t* const src_planes[2] = {src.data(), src.data() + kSrcW * 1088};
  const int src_strides[2] = {kSrcW, kSrcW};
  uint8_t* const dst_planes[2] = {dst.data(), dst.data() + kDstW * kDstH};
  const int dst_strides[2] = {kDstW, kDstW};
  const Paired prepare = MicrosPerFramePaired(
      frames,
      [&] {
        velkor::FrameTransformInfo t;
        if (!processor.ProcessFrame(frame, osd, picture, velkor::ResizeMode::kLetterbox, &t)) {
          std::abort();
        }
      },
      [&] {
        sws_scale(sws, src_planes, src_strides, 0, kSrcH, dst_planes, dst_strides);
        brannik::BlendRgbaOverNv12(osd, dst.data(), kDstW, kDstH, kDstW, kDstH);
      });
  sws_freeContext(sws);

  // Detection input: the engine letterboxes into a 640x640 RGB buffer imported once.
  std::vector<uint8_t> rgb(640 * 640 * 3, 114);
  const rga_buffer_handle_t rgb_handle =
      importbuffer_virtualaddr(rgb.data(), 640, 640, RK_FORMAT_RGB_888);
  SwsContext* sws_rgb = sws_getContext(kSrcW, kSrcH, AV_PIX_FMT_NV12, 640, 360, AV_PIX_FMT_RGB24,
                                       SWS_BILINEAR, nullptr, nullptr, nullptr);
  if (sws_rgb == nullptr) return 1;
  uint8_t* const rgb_planes[1] = {rgb.data() + 140 * 640 * 3};
  const int rgb_strides[1] = {640 * 3};
  const Paired ai = MicrosPerFramePaired(
      frames,
      [&] {
        const rga_buffer_handle_t src_handle =
            importbuffer_fd(src.fd(), kSrcW, 1088, RK_FORMAT_YCbCr_420_SP);
        const rga_buffer_t s =
            wrapbuffer_handle(src_handle, kSrcW, kSrcH, RK_FORMAT_YCbCr_420_SP, kSrcW, 1088);
        const rga_buffer_t d = wrapbuffer_handle(rgb_handle, 640, 640, RK_FORMAT_RGB_888, 640, 640);
        if (improcess(s, d, rga_buffer_t{}, im_rect{0, 0, kSrcW, kSrcH}, im_rect{0, 140, 640, 360},
                      im_rect{}, IM_SYNC) != IM_STATUS_SUCCESS) {
          std::abort();
        }
        releasebuffer_handle(src_handle);
      },
      [&] { sws_scale(sws_rgb, src_planes, src_strides, 0, kSrcH, rgb_planes, rgb_strides); });
  releasebuffer_handle(rgb_handle);
  sws_freeContext(sws_rgb);

  // Software fallback: plain copy at the decoded size.
  Memfd same(static_cast<size_t>(kSrcW) * 1088 * 3 / 2);
  brannik::EncoderPicture full = picture;
  full.fd = same.fd();
  full.addr = same.data();
  full.width = kSrcW;
  full.height = kSrcH;
  full.hor_stride = kSrcW;
  full.ver_stride = 1088;
  frame.format = 5;  // NV21: the copy swaps every chroma pair
  const double copy_us = MicrosPerFrame(frames, [&] {
    brannik::ClearNv12ToBlack(full.addr, full.hor_stride, full.ver_stride);
    if (!brannik::CopySemiPlanarToNv12(frame.virt_addr, frame.hor_stride, frame.ver_stride,
                                       frame.format, full.addr, full.hor_stride, full.ver_stride,
                                       frame.width, frame.height)) {
      std::abort();
    }
  });

  std::printf("prepare %dx%d -> %dx%d letterbox + OSD, %d frames\n", kSrcW, kSrcH, kDstW, kDstH,
              frames);
  std::printf("  2D-engine stand-in : %8.1f us/frame\n", prepare.a_us);
  std::printf("  libswscale bilinear: %8.1f us/frame\n", prepare.b_us);
  std::printf("  ratio stand-in/swscale: %.2f\n", prepare.ratio);
  std::printf("detection input %dx%d NV12 -> 640x360 RGB in 640x640\n", kSrcW, kSrcH);
  std::printf("  2D-engine stand-in : %8.1f us/frame\n", ai.a_us);
  std::printf("  libswscale bilinear: %8.1f us/frame\n", ai.b_us);
  std::printf("  ratio stand-in/swscale: %.2f\n", ai.ratio);
  std::printf("software fallback copy %dx%d NV21 -> NV12: %8.1f us/frame\n", kSrcW, kSrcH, copy_us);
  return 0;
}
