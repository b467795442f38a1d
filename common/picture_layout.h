// The MPP frame formats this system reads and writes, and the sizes that follow from them:
// stride alignment and picture bytes. Header-only and free of other headers, so that the MPP
// stand-in computes its buffers by the same rules as the code above it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace brannik {

// MPP frame formats: the layout is in the low 20 bits, flags (such as 10-bit or compressed
// storage) above them. These are the layouts this system reads and writes.
constexpr uint32_t kMppFormatMask = 0xFFFFF;
constexpr uint32_t kMppFmtYuv420sp = 0x0;      // NV12: 4:2:0 semi-planar, Cb first
constexpr uint32_t kMppFmtYuv422sp = 0x2;      // NV16: 4:2:2 semi-planar, Cb first
constexpr uint32_t kMppFmtYuv420spVu = 0x5;    // NV21: 4:2:0 semi-planar, Cr first
constexpr uint32_t kMppFmtYuv422spVu = 0x7;    // NV61: 4:2:2 semi-planar, Cr first
constexpr uint32_t kMppFmtRgb888 = 0x10006;    // packed 24-bit RGB
constexpr uint32_t kMppFmtArgb8888 = 0x1000A;  // first of the four 32-bit orders (A..D)
constexpr uint32_t kMppFmtRgba8888 = 0x1000D;  // last of them

// The layout part of an MPP frame format.
constexpr uint32_t MppFormatLayout(uint32_t format) { return format & kMppFormatMask; }
// True for the four semi-planar 8-bit layouts above (NV12, NV16, NV21, NV61).
constexpr bool IsSemiPlanarYuv(uint32_t format) {
  const uint32_t layout = MppFormatLayout(format);
  return layout == kMppFmtYuv420sp || layout == kMppFmtYuv422sp || layout == kMppFmtYuv420spVu ||
         layout == kMppFmtYuv422spVu;
}

// `value` rounded up to a multiple of `to` (> 0); MPP aligns strides to 16.
constexpr uint32_t AlignUp(uint32_t value, uint32_t to) { return (value + to - 1) / to * to; }

// Bytes of a picture of the given MPP format (low 20 bits) with these strides, or 0 for a
// format other than the semi-planar YUV and packed RGB layouts above.
constexpr size_t PictureBytes(uint32_t format, uint32_t hor_stride, uint32_t ver_stride) {
  const size_t plane = static_cast<size_t>(hor_stride) * ver_stride;
  const uint32_t layout = MppFormatLayout(format);
  if (layout == kMppFmtYuv420sp || layout == kMppFmtYuv420spVu) return plane * 3 / 2;
  if (layout == kMppFmtYuv422sp || layout == kMppFmtYuv422spVu) return plane * 2;
  if (layout == kMppFmtRgb888) return plane * 3;
  if (layout >= kMppFmtArgb8888 && layout <= kMppFmtRgba8888) return plane * 4;
  return 0;
}

}  // namespace brannik
