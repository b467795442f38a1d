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
#include <libyuv/scale_uv.h>

#include "platform/rga/rga_internal.h"

namespace rga_standin {
namespace {

// Scaling filter of every operation. Box averages all covered source pixels when reducing (no
// aliasing on large reductions) and is bilinear when enlarging.
constexpr libyuv::FilterMode kFilter = libyuv::kFilterBox;

// Scratch planes for conversions to RGB; one set per thread, grown as needed.
thread_local std::vector<uint8_t> t_scratch;

void Convert(const Picture& s, const Picture& d) {
  const im_rect& sr = s.rect;
  const im_rect& dr = d.rect;
  const size_t s_ws = static_cast<size_t>(s.wstride);
  const uint8_t* src_y = s.base + static_cast<size_t>(sr.y) * s_ws + sr.x;
  const uint8_t* src_uv = s.base + s_ws * s.hstride +
                          static_cast<size_t>(sr.y / s.info.chroma_vsub) * s_ws + sr.x;
  const int src_cw = (sr.width + 1) / 2;
  const int src_ch = (sr.height + s.info.chroma_vsub - 1) / s.info.chroma_vsub;
  const int dst_cw = (dr.width + 1) / 2;

  if (d.info.layout == Layout::kSemiPlanar) {
    const size_t d_ws = static_cast<size_t>(d.wstride);
    uint8_t* dst_y = d.base + static_cast<size_t>(dr.y) * d_ws + dr.x;
    uint8_t* dst_uv = d.base + d_ws * d.hstride +
                      static_cast<size_t>(dr.y / d.info.chroma_vsub) * d_ws + dr.x;
    const int dst_ch = (dr.height + d.info.chroma_vsub - 1) / d.info.chroma_vsub;
    const bool swap = s.info.cr_first != d.info.cr_first;
    // Rows [dst_from, dst_to) of each plane, from source rows starting at src_from.
    auto luma = [&](int dst_from, int dst_to, int src_from, int src_to) {
      libyuv::ScalePlane(src_y + static_cast<size_t>(src_from) * s_ws, s.wstride, sr.width,
                         src_to - src_from, dst_y + static_cast<size_t>(dst_from) * d_ws,
                         d.wstride, dr.width, dst_to - dst_from, kFilter);
    };
    auto chroma = [&](int dst_from, int dst_to, int src_from, int src_to) {
      uint8_t* out = dst_uv + static_cast<size_t>(dst_from) * d_ws;
      libyuv::UVScale(src_uv + static_cast<size_t>(src_from) * s_ws, s.wstride, src_cw,
                      src_to - src_from, out, d.wstride, dst_cw, dst_to - dst_from, kFilter);
      if (swap) libyuv::SwapUVPlane(out, d.wstride, out, d.wstride, dst_cw, dst_to - dst_from);
    };
    const int luma_split = ExactSplitRow(sr.width, sr.height, dr.width, dr.height);
    const int chroma_split = ExactSplitRow(src_cw, src_ch, dst_cw, dst_ch);
    if (luma_split == 0 || chroma_split == 0) {
      luma(0, dr.height, 0, sr.height);
      chroma(0, dst_ch, 0, src_ch);
      return;
    }
    const int luma_src_split =
        static_cast<int>(int64_t{luma_split} * sr.height / dr.height);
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
      libyuv::ScalePlane(src_y, s.wstride, sr.width, sr.height, tmp_y, dr.width, dr.width,
                         dr.height, kFilter);
    }
    libyuv::UVScale(src_uv, s.wstride, src_cw, src_ch, tmp_uv, dst_cw * 2, dst_cw, dst_ch,
                    kFilter);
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
      case Op::kProcess: ++state.stats.improcess_calls; break;
      case Op::kCopy: ++state.stats.imcopy_calls; break;
      case Op::kResize: ++state.stats.imresize_calls; break;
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
    return Fail(IM_STATUS_INVALID_PARAM,
                "imresize: factors do not match the destination size " +
                    std::to_string(dst.width) + "x" + std::to_string(dst.height));
  }
  return Run(Op::kResize, src, dst, rga_buffer_t{}, im_rect{}, im_rect{}, im_rect{}, IM_SYNC);
}
