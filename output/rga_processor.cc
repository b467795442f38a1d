#include "output/rga_processor.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "common/logger.h"
#include "platform/rga/im2d.h"

namespace brannik {

using velkor::FrameTransformInfo;
using velkor::Logger;
using velkor::LogMessage;
using velkor::ResizeMode;

namespace {

constexpr uint32_t kMppFormatMask = 0xFFFFF;

// Sizes of the engine's YUV rectangles: 0 or less becomes 1, 1 stays, others drop to even.
int EvenSize(long value) {
  if (value <= 1) return 1;
  return static_cast<int>(value & ~1L);
}

// Owns one engine handle for the duration of a call.
class ScopedHandle {
 public:
  explicit ScopedHandle(rga_buffer_handle_t handle) : handle_(handle) {}
  ~ScopedHandle() { Release(); }
  ScopedHandle(const ScopedHandle&) = delete;
  ScopedHandle& operator=(const ScopedHandle&) = delete;
  rga_buffer_handle_t get() const { return handle_; }
  void Release() {
    if (handle_ != 0) releasebuffer_handle(handle_);
    handle_ = 0;
  }

 private:
  rga_buffer_handle_t handle_;
};

inline uint8_t RgbToY(int r, int g, int b) {
  return static_cast<uint8_t>(((66 * r + 129 * g + 25 * b + 128) >> 8) + 16);
}

inline int Mix(int old_value, int new_value, int alpha) {
  return (old_value * (255 - alpha) + new_value * alpha + 127) / 255;
}

inline uint8_t ClampByte(int v) { return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v)); }

}  // namespace

FrameTransformInfo ComputeResizeGeometry(ResizeMode mode, int src_width, int src_height,
                                         int out_width, int out_height) {
  FrameTransformInfo t;
  if (src_width < 1 || src_height < 1 || out_width < 1 || out_height < 1) return t;
  t.mode = static_cast<int32_t>(mode);
  t.src_width = src_width;
  t.src_height = src_height;
  t.dst_width = out_width;
  t.dst_height = out_height;
  const double sx = static_cast<double>(out_width) / src_width;
  const double sy = static_cast<double>(out_height) / src_height;
  if (mode == ResizeMode::kLetterbox) {
    const double scale = std::min(sx, sy);
    t.dst_width = std::min(out_width, EvenSize(std::lround(src_width * scale)));
    t.dst_height = std::min(out_height, EvenSize(std::lround(src_height * scale)));
    t.dst_x = ((out_width - t.dst_width) / 2) & ~1;
    t.dst_y = ((out_height - t.dst_height) / 2) & ~1;
  } else if (mode == ResizeMode::kCenterCrop) {
    const double scale = std::max(sx, sy);
    t.src_width = std::min(src_width, EvenSize(std::lround(out_width / scale)));
    t.src_height = std::min(src_height, EvenSize(std::lround(out_height / scale)));
    t.src_x = ((src_width - t.src_width) / 2) & ~1;
    t.src_y = ((src_height - t.src_height) / 2) & ~1;
  }
  t.output_width = out_width;
  t.output_height = out_height;
  t.valid = true;
  return t;
}

void ClearNv12ToBlack(uint8_t* addr, int hor_stride, int ver_stride) {
  if (addr == nullptr || hor_stride <= 0 || ver_stride <= 0) return;
  const size_t luma = static_cast<size_t>(hor_stride) * static_cast<size_t>(ver_stride);
  std::memset(addr, 0, luma);
  std::memset(addr + luma, 128, luma / 2);
}

bool BlendRgbaOverNv12(const WatermarkImage& image, uint8_t* addr, int hor_stride, int ver_stride,
                       int clip_width, int clip_height) {
  if (addr == nullptr) return false;
  if (image.width <= 0 || image.height <= 0 || image.rgba.empty()) return true;
  if (image.rgba.size() < static_cast<size_t>(image.width) * image.height * 4) return false;
  const int x0 = std::max(image.x, 0);
  const int x1 = static_cast<int>(std::min<int64_t>(int64_t{image.x} + image.width, clip_width));
  const int y0 = std::max(image.y, 0);
  const int y1 = static_cast<int>(std::min<int64_t>(int64_t{image.y} + image.height, clip_height));
  if (x0 >= x1 || y0 >= y1) return true;

  const size_t stride = static_cast<size_t>(hor_stride);
  const uint8_t* rgba = image.rgba.data();
  auto pixel = [&](int px, int py) {
    return rgba + (static_cast<size_t>(py - image.y) * image.width + (px - image.x)) * 4;
  };
  for (int py = y0; py < y1; ++py) {
    uint8_t* row = addr + static_cast<size_t>(py) * stride;
    for (int px = x0; px < x1; ++px) {
      const uint8_t* p = pixel(px, py);
      const int a = p[3];
      if (a == 0) continue;
      row[px] = ClampByte(Mix(row[px], RgbToY(p[0], p[1], p[2]), a));
    }
  }

  uint8_t* uv = addr + stride * static_cast<size_t>(ver_stride);
  const int by_end = y1 & ~1;
  const int bx_end = x1 & ~1;
  for (int by = y0 & ~1; by < by_end; by += 2) {
    uint8_t* row = uv + static_cast<size_t>(by / 2) * stride;
    for (int bx = x0 & ~1; bx < bx_end; bx += 2) {
      int sum_r = 0, sum_g = 0, sum_b = 0, sum_a = 0, n = 0;
      for (int dy = 0; dy < 2; ++dy) {
        for (int dx = 0; dx < 2; ++dx) {
          const int px = bx + dx;
          const int py = by + dy;
          if (px < x0 || px >= x1 || py < y0 || py >= y1) continue;
          const uint8_t* p = pixel(px, py);
          sum_r += p[0];
          sum_g += p[1];
          sum_b += p[2];
          sum_a += p[3];
          ++n;
        }
      }
      if (n == 0 || sum_a == 0) continue;
      const int r = sum_r / n, g = sum_g / n, b = sum_b / n, a = sum_a / n;
      const int cb = ((112 * b - 74 * g - 38 * r + 128) >> 8) + 128;
      const int cr = ((112 * r - 94 * g - 18 * b + 128) >> 8) + 128;
      row[bx] = ClampByte(Mix(row[bx], cb, a));
      row[bx + 1] = ClampByte(Mix(row[bx + 1], cr, a));
    }
  }
  return true;
}

int RgaProcessor::ToRgaFormat(int format) const {
  switch (static_cast<uint32_t>(format) & kMppFormatMask) {
    case 0: return RK_FORMAT_YCbCr_420_SP;
    case 2: return RK_FORMAT_YCbCr_422_SP;
    case 5: return RK_FORMAT_YCrCb_420_SP;
    case 7: return RK_FORMAT_YCrCb_422_SP;
    default: return -1;
  }
}

bool RgaProcessor::ProcessFrame(const DecodedFrame& frame, const WatermarkImage& image,
                                const EncoderPicture& encoder, ResizeMode mode,
                                FrameTransformInfo* transform) const {
  if (encoder.fd < 0 || frame.fd < 0) return false;
  const int format = ToRgaFormat(static_cast<int>(frame.format));
  if (format < 0) {
    LogMessage(Logger::kError, "APP") << "Unsupported decoder frame format: " << frame.format
                                      << "\n";
    return false;
  }
  ScopedHandle src(importbuffer_fd(frame.fd, frame.width, frame.height, format));
  if (src.get() == 0) {
    LogMessage(Logger::kError, "APP") << "importbuffer_fd for decoder frame failed: "
                                      << imStrError_t(IM_STATUS_INVALID_PARAM) << "\n";
    return false;
  }
  ScopedHandle dst(
      importbuffer_fd(encoder.fd, encoder.width, encoder.height, RK_FORMAT_YCbCr_420_SP));
  if (dst.get() == 0) {
    LogMessage(Logger::kError, "APP") << "importbuffer_fd for encoder frame failed: "
                                      << imStrError_t(IM_STATUS_INVALID_PARAM) << "\n";
    return false;
  }
  const rga_buffer_t src_buf = wrapbuffer_handle(src.get(), frame.width, frame.height, format,
                                                 frame.hor_stride, frame.ver_stride);
  const rga_buffer_t dst_buf =
      wrapbuffer_handle(dst.get(), encoder.width, encoder.height, RK_FORMAT_YCbCr_420_SP,
                        encoder.hor_stride, encoder.ver_stride);

  const FrameTransformInfo geometry =
      ComputeResizeGeometry(mode, frame.width, frame.height, encoder.width, encoder.height);
  if (geometry.valid && transform != nullptr) *transform = geometry;

  if (mode == ResizeMode::kLetterbox || mode == ResizeMode::kCenterCrop) {
    ClearNv12ToBlack(encoder.addr, encoder.hor_stride, encoder.ver_stride);
  }

  IM_STATUS status;
  if (mode == ResizeMode::kStretch && frame.width == encoder.width &&
      frame.height == encoder.height && format == RK_FORMAT_YCbCr_420_SP) {
    status = imcopy(src_buf, dst_buf, 1, nullptr);
  } else if (geometry.valid) {
    const im_rect src_rect{geometry.src_x, geometry.src_y, geometry.src_width,
                           geometry.src_height};
    const im_rect dst_rect{geometry.dst_x, geometry.dst_y, geometry.dst_width,
                           geometry.dst_height};
    status = ScaleInRange(src_buf, src_rect, dst_buf, dst_rect);
  } else {
    status = imresize(src_buf, dst_buf, 0.0, 0.0, INTER_LINEAR, 1, nullptr);
  }
  if (status != IM_STATUS_SUCCESS) {
    LogMessage(Logger::kError, "APP") << "RGA resize/copy failed: " << imStrError_t(status)
                                      << "\n";
    return false;  // both handles are released on the way out
  }
  dst.Release();
  src.Release();
  if (!image.rgba.empty() && !BlendWatermarkOnNv12(image, encoder)) {
    LogMessage(Logger::kError, "APP") << "Software watermark blend on NV12 failed\n";
    return false;
  }
  return true;
}

namespace {

// The engine scales by 1/16 to 16 in one pass.
constexpr double kMaxOnePassScale = 16.0;

bool InOnePassRange(int from, int to) {
  const double ratio = static_cast<double>(to) / from;
  return ratio >= 1.0 / kMaxOnePassScale && ratio <= kMaxOnePassScale;
}

}  // namespace

IM_STATUS RgaProcessor::ScaleInRange(const rga_buffer_t& src, const im_rect& src_rect,
                                     const rga_buffer_t& dst, const im_rect& dst_rect) const {
  if (InOnePassRange(src_rect.width, dst_rect.width) &&
      InOnePassRange(src_rect.height, dst_rect.height)) {
    return improcess(src, dst, rga_buffer_t{}, src_rect, dst_rect, im_rect{}, IM_SYNC);
  }
  // Beyond one pass: scale to the geometric mean of the two sizes first (an NV12 picture in
  // this processor's own memory), then to the destination, so that each pass stays in range
  // (up to 1/256 or 256 in all).
  const int mid_width = EvenSize(std::lround(std::sqrt(double(src_rect.width) * dst_rect.width)));
  const int mid_height =
      EvenSize(std::lround(std::sqrt(double(src_rect.height) * dst_rect.height)));
  if (!InOnePassRange(src_rect.width, mid_width) || !InOnePassRange(mid_width, dst_rect.width) ||
      !InOnePassRange(src_rect.height, mid_height) || !InOnePassRange(mid_height, dst_rect.height)) {
    return IM_STATUS_NOT_SUPPORTED;
  }
  const int stride = (mid_width + 15) / 16 * 16;
  const int rows = (mid_height + 15) / 16 * 16;
  scratch_.resize(static_cast<size_t>(stride) * rows * 3 / 2);
  ScopedHandle mid(importbuffer_virtualaddr(scratch_.data(), stride, rows, RK_FORMAT_YCbCr_420_SP));
  if (mid.get() == 0) return IM_STATUS_INVALID_PARAM;
  const rga_buffer_t mid_buf =
      wrapbuffer_handle(mid.get(), mid_width, mid_height, RK_FORMAT_YCbCr_420_SP, stride, rows);
  const im_rect whole{0, 0, mid_width, mid_height};
  const IM_STATUS first = improcess(src, mid_buf, rga_buffer_t{}, src_rect, whole, im_rect{}, IM_SYNC);
  if (first != IM_STATUS_SUCCESS) return first;
  return improcess(mid_buf, dst, rga_buffer_t{}, whole, dst_rect, im_rect{}, IM_SYNC);
}

bool RgaProcessor::BlendWatermarkOnNv12(const WatermarkImage& image,
                                        const EncoderPicture& encoder) const {
  return BlendRgbaOverNv12(image, encoder.addr, encoder.hor_stride, encoder.ver_stride,
                           encoder.width, encoder.height);
}

bool PrepareFrameWithoutRga(const DecodedFrame& frame, const EncoderPicture& encoder,
                            const std::string& role) {
  if (encoder.addr == nullptr || frame.virt_addr == nullptr) return false;
  if (frame.width != encoder.width || frame.height != encoder.height) {
    LogMessage(Logger::kError, "APP")
        << "[V2][" << role << "] software fallback only supports matching dimensions. "
        << "decoded=" << frame.width << "x" << frame.height << " encoder=" << encoder.width << "x"
        << encoder.height << "\n";
    return false;
  }
  const uint32_t format = frame.format & kMppFormatMask;
  if (format != 0 && format != 2 && format != 5 && format != 7) {
    LogMessage(Logger::kError, "APP")
        << "[V2][" << role << "] unsupported software fallback format: " << frame.format << "\n";
    return false;
  }
  ClearNv12ToBlack(encoder.addr, encoder.hor_stride, encoder.ver_stride);

  const size_t src_stride = static_cast<size_t>(frame.hor_stride);
  const size_t dst_stride = static_cast<size_t>(encoder.hor_stride);
  const size_t width = static_cast<size_t>(frame.width);
  for (int r = 0; r < frame.height; ++r) {
    std::memcpy(encoder.addr + r * dst_stride, frame.virt_addr + r * src_stride, width);
  }

  const uint8_t* src_uv = frame.virt_addr + src_stride * static_cast<size_t>(frame.ver_stride);
  uint8_t* dst_uv = encoder.addr + dst_stride * static_cast<size_t>(encoder.ver_stride);
  const size_t row_step = (format == 2 || format == 7) ? 2 : 1;  // 4:2:2 drops every other row
  const bool swap = format == 5 || format == 7;
  for (int j = 0; j < frame.height / 2; ++j) {
    const uint8_t* s = src_uv + j * row_step * src_stride;
    uint8_t* d = dst_uv + j * dst_stride;
    if (!swap) {
      std::memcpy(d, s, width);
      continue;
    }
    const size_t pairs = width / 2;
    for (size_t i = 0; i < pairs; ++i) {
      d[2 * i] = s[2 * i + 1];
      d[2 * i + 1] = s[2 * i];
    }
    // Odd width: the last pair is half covered; its Cb sits one byte past the width, inside the
    // row's padding when there is any.
    if ((width & 1) != 0 && src_stride > width) d[width - 1] = s[width];
  }
  return true;
}

void SoftwareFallback::LogActivated(const std::string& role, int width, int height) {
  LogMessage(Logger::kError, "APP")
      << "[V2][" << role << "] fallback to software copy/conversion. Resize/overlay dependent on "
      << "RGA are disabled; " << "output switches to " << width << "x" << height << ".\n";
}

}  // namespace brannik
