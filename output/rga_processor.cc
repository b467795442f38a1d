/*
 * Scales a decoded picture into the encoder's picture with the 2D engine, then blends the
 * on-screen image over it on the CPU. ProcessFrame imports both descriptors, works out the
 * geometry, blackens the bars, runs one copy or scale, and blends last, since the engine would
 * overwrite anything drawn earlier inside its rectangle. ScaleInRange splits a scale factor too
 * large for one pass and keeps its intermediate picture in scratch_, which the next such call
 * overwrites.
 */
#include "output/rga_processor.h"

#include <algorithm>
#include <cmath>

#include "common/logger.h"
#include "common/rga_format.h"
#include "output/resize_geometry.h"
#include <im2d.h>

namespace brannik {

using velkor::FrameTransformInfo;
using velkor::Logger;
using velkor::LogMessage;
using velkor::ResizeMode;

namespace {

// Owns one engine handle for the duration of a call.
class ScopedHandle {
 public:
  explicit ScopedHandle(rga_buffer_handle_t handle) : handle_(handle) {}
  ~ScopedHandle() { Release(); }
  // A copy would release the same handle twice.
  ScopedHandle(const ScopedHandle&) = delete;
  ScopedHandle& operator=(const ScopedHandle&) = delete;
  rga_buffer_handle_t get() const { return handle_; }
  // Zeroing the handle makes a second call harmless, so ProcessFrame can release early and the
  // destructor still runs.
  void Release() {
    if (handle_ != 0) releasebuffer_handle(handle_);
    handle_ = 0;
  }

 private:
  rga_buffer_handle_t handle_;
};

}  // namespace

int RgaProcessor::ToRgaFormat(int format) const {
  return RgaFormatOfMpp(static_cast<uint32_t>(format));
}

bool RgaProcessor::ProcessFrame(const DecodedFrame& frame, const WatermarkImage& image,
                                const EncoderPicture& encoder, ResizeMode mode,
                                FrameTransformInfo* transform) const {
  // Only descriptors are required here. With a null encoder.addr the bar clearing does nothing,
  // and the call fails later only if there is an image to blend.
  if (encoder.fd < 0 || frame.fd < 0) return false;
  const int format = ToRgaFormat(static_cast<int>(frame.format));
  if (format < 0) {
    LogMessage(Logger::kError, "APP")
        << "Unsupported decoder frame format: " << frame.format << "\n";
    return false;
  }
  // Imported as large as the strides the operations below describe.
  ScopedHandle src(importbuffer_fd(frame.fd, frame.hor_stride, frame.ver_stride, format));
  // The import returns a handle and no status, 0 meaning failure, so the log text comes from a
  // fixed code.
  if (src.get() == 0) {
    LogMessage(Logger::kError, "APP")
        << "importbuffer_fd for decoder frame failed: " << imStrError_t(IM_STATUS_INVALID_PARAM)
        << "\n";
    return false;
  }
  ScopedHandle dst(
      importbuffer_fd(encoder.fd, encoder.hor_stride, encoder.ver_stride, RK_FORMAT_YCbCr_420_SP));
  if (dst.get() == 0) {
    LogMessage(Logger::kError, "APP")
        << "importbuffer_fd for encoder frame failed: " << imStrError_t(IM_STATUS_INVALID_PARAM)
        << "\n";
    return false;
  }
  // The visible size and the strides are given separately, so padding is not scaled into the
  // output. The wrapped buffers refer to the handles, which must stay imported until the engine is
  // done.
  const rga_buffer_t src_buf = wrapbuffer_handle(src.get(), frame.width, frame.height, format,
                                                 frame.hor_stride, frame.ver_stride);
  const rga_buffer_t dst_buf =
      wrapbuffer_handle(dst.get(), encoder.width, encoder.height, RK_FORMAT_YCbCr_420_SP,
                        encoder.hor_stride, encoder.ver_stride);

  const FrameTransformInfo geometry =
      ComputeResizeGeometry(mode, frame.width, frame.height, encoder.width, encoder.height);
  // Stored before the engine runs, so after a later failure the caller already holds this call's
  // geometry.
  if (geometry.valid && transform != nullptr) *transform = geometry;

  if (mode == ResizeMode::kLetterbox || mode == ResizeMode::kCenterCrop) {
    // Black bars: the engine writes the destination rectangle, so only what lies around it is
    // cleared (nothing when it covers the whole picture).
    if (geometry.valid) {
      ClearNv12AroundRect(encoder.addr, encoder.hor_stride, encoder.ver_stride, encoder.width,
                          encoder.height, geometry.dst_x, geometry.dst_y, geometry.dst_width,
                          geometry.dst_height);
    } else {
      ClearNv12ToBlack(encoder.addr, encoder.hor_stride, encoder.ver_stride);
    }
  }

  IM_STATUS status;
  // A plain copy suits only equal sizes with an NV12 source. NV21 or NV16 of the same size takes
  // the scaling branch, which also converts the format.
  if (mode == ResizeMode::kStretch && frame.width == encoder.width &&
      frame.height == encoder.height && format == RK_FORMAT_YCbCr_420_SP) {
    status = imcopy(src_buf, dst_buf, 1, nullptr);
  } else if (geometry.valid) {
    const im_rect src_rect{geometry.src_x, geometry.src_y, geometry.src_width, geometry.src_height};
    const im_rect dst_rect{geometry.dst_x, geometry.dst_y, geometry.dst_width, geometry.dst_height};
    status = ScaleInRange(src_buf, src_rect, dst_buf, dst_rect);
  } else {
    // Reached only when the geometry is invalid, that is when a size is below 1; the engine call
    // then decides the status.
    status = imresize(src_buf, dst_buf, 0.0, 0.0, INTER_LINEAR, 1, nullptr);
  }
  if (status != IM_STATUS_SUCCESS) {
    LogMessage(Logger::kError, "APP") << "RGA resize/copy failed: " << imStrError_t(status) << "\n";
    return false;  // both handles are released on the way out
  }
  // The blend works through encoder.addr and needs no handle, so both go back before the CPU work
  // starts.
  dst.Release();
  src.Release();
  if (!image.rgba.empty() &&
      !BlendRgbaOverNv12(image, encoder.addr, encoder.hor_stride, encoder.ver_stride, encoder.width,
                         encoder.height)) {
    LogMessage(Logger::kError, "APP") << "Software watermark blend on NV12 failed\n";
    return false;
  }
  return true;
}

namespace {

// The engine scales by 1/16 to 16 in one pass.
constexpr double kMaxOnePassScale = 16.0;

// Both limits are included: 1920 to 120 is exactly 1/16 and passes, 1920 to 118 does not. A zero
// `from` yields infinity or NaN, which fails the comparison.
bool InOnePassRange(int from, int to) {
  const double ratio = static_cast<double>(to) / from;
  return ratio >= 1.0 / kMaxOnePassScale && ratio <= kMaxOnePassScale;
}

}  // namespace

IM_STATUS RgaProcessor::ScaleInRange(const rga_buffer_t& src, const im_rect& src_rect,
                                     const rga_buffer_t& dst, const im_rect& dst_rect) const {
  // Both axes must fit; if one is out of range, both go through the intermediate size.
  if (InOnePassRange(src_rect.width, dst_rect.width) &&
      InOnePassRange(src_rect.height, dst_rect.height)) {
    return improcess(src, dst, rga_buffer_t{}, src_rect, dst_rect, im_rect{}, IM_SYNC);
  }
  // Beyond one pass: scale to the geometric mean of the two sizes first (an NV12 picture in
  // this processor's own memory), then to the destination, so that each pass stays in range
  // (up to 1/256 or 256 in all).
  const int mid_width = EvenSize(std::lround(std::sqrt(double(src_rect.width) * dst_rect.width)));
  // Scaling 1920 to 60 gives sqrt(115200), about 339, made even as 338, so the passes shrink about
  // 5.7 and 5.6 times. The product is taken in double, where it cannot overflow an int.
  const int mid_height =
      EvenSize(std::lround(std::sqrt(double(src_rect.height) * dst_rect.height)));
  // Checked again because the mean cannot rescue every factor: 4096 to 8 gives 180, and 4096 to
  // 180 is still more than 16 times. Nothing has been written to the destination at this point.
  if (!InOnePassRange(src_rect.width, mid_width) || !InOnePassRange(mid_width, dst_rect.width) ||
      !InOnePassRange(src_rect.height, mid_height) ||
      !InOnePassRange(mid_height, dst_rect.height)) {
    return IM_STATUS_NOT_SUPPORTED;
  }
  const int stride = static_cast<int>(AlignUp(static_cast<uint32_t>(mid_width), 16));
  const int rows = static_cast<int>(AlignUp(static_cast<uint32_t>(mid_height), 16));
  // NV12 takes one and a half bytes per pixel: 338x192 is held as 352x192, 101376 bytes. The
  // resize must come before the import, as it may move the memory, and the vector must stay
  // untouched while `mid` is held.
  scratch_.resize(static_cast<size_t>(stride) * rows * 3 / 2);
  ScopedHandle mid(importbuffer_virtualaddr(scratch_.data(), stride, rows, RK_FORMAT_YCbCr_420_SP));
  if (mid.get() == 0) return IM_STATUS_INVALID_PARAM;
  const rga_buffer_t mid_buf =
      wrapbuffer_handle(mid.get(), mid_width, mid_height, RK_FORMAT_YCbCr_420_SP, stride, rows);
  const im_rect whole{0, 0, mid_width, mid_height};
  // This pass also converts the source to NV12. It has to be synchronous, because the second pass
  // reads what it wrote.
  const IM_STATUS first =
      improcess(src, mid_buf, rga_buffer_t{}, src_rect, whole, im_rect{}, IM_SYNC);
  if (first != IM_STATUS_SUCCESS) return first;
  return improcess(mid_buf, dst, rga_buffer_t{}, whole, dst_rect, im_rect{}, IM_SYNC);
}

}  // namespace brannik
