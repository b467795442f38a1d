// The 2D-engine stand-in's pixel operations: crop, scale and colour conversion of semi-planar
// YUV into NV12 or packed RGB on libyuv. Large semi-planar reductions run in two bands, one on the
// stand-in's helper thread (the engine's own core), with the pixels of one pass. The handle
// table, the checks and the helper are in the other rga_*.cc files (rga_internal.h).
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include <libyuv/convert_argb.h>
#include <libyuv/planar_functions.h>
#include <libyuv/scale.h>

#include "platform/rga/rga_internal.h"

namespace rga_standin {
namespace {

// Scaling filter of every operation. Box averages all covered source pixels when reducing (no
// aliasing on large reductions) and is bilinear when enlarging.
constexpr libyuv::FilterMode kFilter = libyuv::kFilterBox;

// Scratch planes for conversions to RGB; one set per thread, grown as needed.
thread_local std::vector<uint8_t> t_scratch;

// ---- Scaling without a drift.
//
// libyuv's 8-bit box filter truncates its averages at most reduction ratios (a grey of 128 comes
// out 127 from 1440x1080 to 640x480), and its interleaved-chroma scaler (UVScale) truncates at
// every filter and ratio, even when enlarging: every scaled picture turned slightly green. So a
// reduction averages in 16 bits, from values carrying half a step of bias, and rounds once on the
// way back; chroma is scaled as two planes that way. Enlarging luma stays on the 8-bit filter,
// which is exact there. The engine itself rounds to nearest.

// Wide planes of one thread: source and destination, one or two (chroma) of each.
thread_local std::vector<uint16_t> t_wide;

// 8-bit samples every `step` bytes (from `src`) to 16-bit ones of a tight plane, value * 256 + 128.
void Widen(const uint8_t* src, int stride, int step, int width, int height, uint16_t* out) {
  for (int y = 0; y < height; ++y) {
    const uint8_t* row = src + static_cast<size_t>(y) * stride;
    uint16_t* o = out + static_cast<size_t>(y) * width;
    for (int x = 0; x < width; ++x) o[x] = static_cast<uint16_t>(row[x * step] * 256 + 128);
  }
}

// Back to 8 bits, every `step` bytes of `dst`: the bias makes the truncation a rounding.
void Narrow(const uint16_t* in, int width, int height, uint8_t* dst, int stride, int step) {
  for (int y = 0; y < height; ++y) {
    const uint16_t* row = in + static_cast<size_t>(y) * width;
    uint8_t* o = dst + static_cast<size_t>(y) * stride;
    for (int x = 0; x < width; ++x) o[x * step] = static_cast<uint8_t>(row[x] >> 8);
  }
}

// Scales `planes` (1: a luma plane; 2: the interleaved U and V of a chroma plane) of sw x sh
// samples into dw x dh, rounding to nearest.
void ScaleRounded(const uint8_t* src, int src_stride, int sw, int sh, uint8_t* dst, int dst_stride,
                  int dw, int dh, int planes) {
  if (planes == 1 && dw >= sw && dh >= sh) {
    libyuv::ScalePlane(src, src_stride, sw, sh, dst, dst_stride, dw, dh, kFilter);
    return;
  }
  const size_t src_size = static_cast<size_t>(sw) * sh;
  const size_t dst_size = static_cast<size_t>(dw) * dh;
  if (t_wide.size() < src_size + dst_size) t_wide.resize(src_size + dst_size);
  uint16_t* wide_src = t_wide.data();
  uint16_t* wide_dst = wide_src + src_size;
  for (int p = 0; p < planes; ++p) {
    Widen(src + p, src_stride, planes, sw, sh, wide_src);
    libyuv::ScalePlane_16(wide_src, sw, sw, sh, wide_dst, dw, dw, dh, kFilter);
    Narrow(wide_dst, dw, dh, dst + p, dst_stride, planes);
  }
}

void Convert(const Picture& s, const Picture& d) {
  const im_rect& sr = s.rect;
  const im_rect& dr = d.rect;
  const size_t s_ws = static_cast<size_t>(s.wstride);
  const uint8_t* src_y = s.base + static_cast<size_t>(sr.y) * s_ws + sr.x;
  const uint8_t* src_uv =
      s.base + s_ws * s.hstride + static_cast<size_t>(sr.y / s.info.chroma_vsub) * s_ws + sr.x;
  const int src_cw = (sr.width + 1) / 2;
  const int src_ch = (sr.height + s.info.chroma_vsub - 1) / s.info.chroma_vsub;
  const int dst_cw = (dr.width + 1) / 2;

  if (d.info.layout == Layout::kSemiPlanar) {
    const size_t d_ws = static_cast<size_t>(d.wstride);
    uint8_t* dst_y = d.base + static_cast<size_t>(dr.y) * d_ws + dr.x;
    uint8_t* dst_uv =
        d.base + d_ws * d.hstride + static_cast<size_t>(dr.y / d.info.chroma_vsub) * d_ws + dr.x;
    const int dst_ch = (dr.height + d.info.chroma_vsub - 1) / d.info.chroma_vsub;
    const bool swap = s.info.cr_first != d.info.cr_first;
    // Rows [dst_from, dst_to) of each plane, from source rows starting at src_from.
    auto luma = [&](int dst_from, int dst_to, int src_from, int src_to) {
      ScaleRounded(src_y + static_cast<size_t>(src_from) * s_ws, s.wstride, sr.width,
                   src_to - src_from, dst_y + static_cast<size_t>(dst_from) * d_ws, d.wstride,
                   dr.width, dst_to - dst_from, 1);
    };
    auto chroma = [&](int dst_from, int dst_to, int src_from, int src_to) {
      uint8_t* out = dst_uv + static_cast<size_t>(dst_from) * d_ws;
      const bool same = dst_cw == src_cw && dst_to - dst_from == src_to - src_from;
      if (same) {
        libyuv::CopyPlane(src_uv + static_cast<size_t>(src_from) * s_ws, s.wstride, out, d.wstride,
                          dst_cw * 2, dst_to - dst_from);
      } else {
        ScaleRounded(src_uv + static_cast<size_t>(src_from) * s_ws, s.wstride, src_cw,
                     src_to - src_from, out, d.wstride, dst_cw, dst_to - dst_from, 2);
      }
      if (swap) libyuv::SwapUVPlane(out, d.wstride, out, d.wstride, dst_cw, dst_to - dst_from);
    };
    const int luma_split = ExactSplitRow(sr.width, sr.height, dr.width, dr.height);
    const int chroma_split = ExactSplitRow(src_cw, src_ch, dst_cw, dst_ch);
    if (luma_split == 0 || chroma_split == 0) {
      luma(0, dr.height, 0, sr.height);
      chroma(0, dst_ch, 0, src_ch);
      return;
    }
    const int luma_src_split = static_cast<int>(int64_t{luma_split} * sr.height / dr.height);
    const int chroma_src_split = static_cast<int>(int64_t{chroma_split} * src_ch / dst_ch);
    RunInTwoBands(
        [&] {
          luma(0, luma_split, 0, luma_src_split);
          chroma(0, chroma_split, 0, chroma_src_split);
        },
        [&] {
          luma(luma_split, dr.height, luma_src_split, sr.height);
          chroma(chroma_split, dst_ch, chroma_src_split, src_ch);
        });
    return;
  }

  // Packed RGB: bring the crop to a 4:2:0 picture of the destination size, then convert
  // (BT.601 limited range, bytes R, G, B).
  const uint8_t* y = src_y;
  const uint8_t* uv = src_uv;
  int y_stride = s.wstride;
  int uv_stride = s.wstride;
  const int dst_ch = (dr.height + 1) / 2;
  const bool same_size = sr.width == dr.width && sr.height == dr.height;
  if (!(same_size && s.info.chroma_vsub == 2)) {
    const size_t y_bytes = static_cast<size_t>(dr.width) * dr.height;
    const size_t uv_bytes = static_cast<size_t>(dst_cw) * 2 * dst_ch;
    if (t_scratch.size() < y_bytes + uv_bytes) t_scratch.resize(y_bytes + uv_bytes);
    uint8_t* tmp_y = t_scratch.data();
    uint8_t* tmp_uv = tmp_y + y_bytes;
    if (same_size) {
      libyuv::CopyPlane(src_y, s.wstride, tmp_y, dr.width, dr.width, dr.height);
    } else {
      ScaleRounded(src_y, s.wstride, sr.width, sr.height, tmp_y, dr.width, dr.width, dr.height, 1);
    }
    if (src_cw == dst_cw && src_ch == dst_ch) {
      libyuv::CopyPlane(src_uv, s.wstride, tmp_uv, dst_cw * 2, dst_cw * 2, dst_ch);
    } else {
      ScaleRounded(src_uv, s.wstride, src_cw, src_ch, tmp_uv, dst_cw * 2, dst_cw, dst_ch, 2);
    }
    y = tmp_y;
    uv = tmp_uv;
    y_stride = dr.width;
    uv_stride = dst_cw * 2;
  }
  const int rgb_stride = d.wstride * 3;
  uint8_t* rgb = d.base + static_cast<size_t>(dr.y) * rgb_stride + static_cast<size_t>(dr.x) * 3;
  // libyuv names byte orders by the 32-bit word: its "RAW" is memory order R, G, B.
  if (s.info.cr_first) {
    libyuv::NV21ToRAW(y, y_stride, uv, uv_stride, rgb, rgb_stride, dr.width, dr.height);
  } else {
    libyuv::NV12ToRAW(y, y_stride, uv, uv_stride, rgb, rgb_stride, dr.width, dr.height);
  }
}

enum class Op { kProcess, kCopy, kResize };

IM_STATUS Run(Op op, const rga_buffer_t& src, const rga_buffer_t& dst, const rga_buffer_t& pat,
              const im_rect& srect, const im_rect& drect, const im_rect& prect, int usage) {
  {
    State& state = GetState();
    velkor::MutexLock lock(state.mutex);
    switch (op) {
      case Op::kProcess:
        ++state.stats.improcess_calls;
        break;
      case Op::kCopy:
        ++state.stats.imcopy_calls;
        break;
      case Op::kResize:
        ++state.stats.imresize_calls;
        break;
    }
    if (state.fail_operations > 0) {
      --state.fail_operations;
      return Fail(state.fail_status, "injected operation failure");
    }
  }
  Picture s;
  Picture d;
  const IM_STATUS status = CheckAll(src, dst, pat, srect, drect, prect, usage, &s, &d);
  if (status != IM_STATUS_NOERROR) return status;
  Convert(s, d);
  return IM_STATUS_SUCCESS;
}

}  // namespace
}  // namespace rga_standin

using namespace rga_standin;

IM_STATUS improcess(rga_buffer_t src, rga_buffer_t dst, rga_buffer_t pat, im_rect srect,
                    im_rect drect, im_rect prect, int usage) {
  return Run(Op::kProcess, src, dst, pat, srect, drect, prect, usage);
}

IM_STATUS imcopy(const rga_buffer_t src, rga_buffer_t dst, int /*sync*/, int* release_fence_fd) {
  if (release_fence_fd != nullptr) *release_fence_fd = -1;
  if (src.width != dst.width || src.height != dst.height) {
    return Fail(IM_STATUS_INVALID_PARAM, "imcopy: sizes differ (" + std::to_string(src.width) +
                                             "x" + std::to_string(src.height) + " to " +
                                             std::to_string(dst.width) + "x" +
                                             std::to_string(dst.height) + ")");
  }
  return Run(Op::kCopy, src, dst, rga_buffer_t{}, im_rect{}, im_rect{}, im_rect{}, IM_SYNC);
}

IM_STATUS imresize(const rga_buffer_t src, rga_buffer_t dst, double fx, double fy,
                   int /*interpolation*/, int /*sync*/, int* release_fence_fd) {
  if (release_fence_fd != nullptr) *release_fence_fd = -1;
  if (fx < 0 || fy < 0 || (fx > 0 && std::lround(src.width * fx) != dst.width) ||
      (fy > 0 && std::lround(src.height * fy) != dst.height)) {
    return Fail(IM_STATUS_INVALID_PARAM, "imresize: factors do not match the destination size " +
                                             std::to_string(dst.width) + "x" +
                                             std::to_string(dst.height));
  }
  return Run(Op::kResize, src, dst, rga_buffer_t{}, im_rect{}, im_rect{}, im_rect{}, IM_SYNC);
}
