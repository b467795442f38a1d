/*
 * Clears, blends, fills and copies NV12 pictures on the CPU, writing straight into the caller's
 * memory. The rectangle operations first clip to the picture, then treat luma pixel by pixel and
 * chroma as interleaved Cb/Cr pairs that each cover 2x2 pixels, so a column rounded down to even
 * is also the byte offset of its pair. Clear, blend and copy find the chroma plane from the stride
 * and the allocated row count, not from the visible height, while the fill is handed both plane
 * addresses.
 */
#include "output/nv12_picture.h"

#include <algorithm>
#include <cstring>

namespace brannik {
namespace {

// White gives (220 * 255 + 128) >> 8 = 219, plus 16 is 235, and black gives 16, so byte inputs
// stay within 16 to 235 and the cast loses nothing.
inline uint8_t RgbToY(int r, int g, int b) {
  return static_cast<uint8_t>(((66 * r + 129 * g + 25 * b + 128) >> 8) + 16);
}

// (old * (255 - alpha) + new * alpha + 127) / 255, exactly: the sum stays below 65535, where
// (v + 1 + (v >> 8)) >> 8 equals v / 255.
inline int Mix(int old_value, int new_value, int alpha) {
  // With old 100, new 200 and alpha 128, v is 12700 + 25600 + 127 = 38427 and the result is (38427
  // + 1 + 150) >> 8 = 150. Alpha 0 returns the old value exactly and alpha 255 the new one.
  const int v = old_value * (255 - alpha) + new_value * alpha + 127;
  return (v + 1 + (v >> 8)) >> 8;
}

inline uint8_t ClampByte(int v) { return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v)); }

// Black over [x0, x1) x [y0, y1), clipped to the picture, with the chroma pairs and rows the
// rectangle touches (up to the stride).
void ClearNv12Rect(uint8_t* addr, int stride, int rows, int width, int height, int x0, int y0,
                   int x1, int y1) {
  // After clamping, a bar that is empty or lies outside the picture ends up with x0 >= x1 or y0 >=
  // y1, so callers need no test of their own and no memset length can go negative.
  x0 = std::clamp(x0, 0, width);
  x1 = std::clamp(x1, 0, width);
  y0 = std::clamp(y0, 0, height);
  y1 = std::clamp(y1, 0, height);
  if (x0 >= x1 || y0 >= y1) return;
  const size_t row_bytes = static_cast<size_t>(stride);
  for (int r = y0; r < y1; ++r)
    std::memset(addr + r * row_bytes + x0, 0, static_cast<size_t>(x1 - x0));
  uint8_t* uv = addr + row_bytes * static_cast<size_t>(rows);
  // Pairs are widened outward: x0 = 3, x1 = 5 clears chroma bytes 2 to 5, and y0 = 3, y1 = 5
  // clears chroma rows 1 and 2. The stride limit matters for an odd width without padding, where
  // rounding up would reach into the next row.
  const int c0 = x0 & ~1;
  const int c1 = std::min(stride, (x1 + 1) & ~1);
  for (int r = y0 / 2; r < (y1 + 1) / 2; ++r) {
    std::memset(uv + r * row_bytes + c0, 128, static_cast<size_t>(c1 - c0));
  }
}

}  // namespace

void ClearNv12AroundRect(uint8_t* addr, int stride, int rows, int width, int height, int x, int y,
                         int w, int h) {
  if (addr == nullptr || stride <= 0 || rows <= 0 || width <= 0 || height <= 0) return;
  // A negative size counts as 0; the bars then meet at the rectangle's corner and the whole
  // picture is cleared.
  const int right = x + std::max(w, 0);
  const int bottom = y + std::max(h, 0);
  // The top and bottom bars take the full width, so the side bars need only the rows between them.
  // A 1440x1080 rectangle at (240, 0) in 1920x1080 leaves the first two empty and clears columns 0
  // to 239 and 1680 to 1919.
  ClearNv12Rect(addr, stride, rows, width, height, 0, 0, width, y);            // top bar
  ClearNv12Rect(addr, stride, rows, width, height, 0, bottom, width, height);  // bottom bar
  ClearNv12Rect(addr, stride, rows, width, height, 0, y, x, bottom);           // left bar
  ClearNv12Rect(addr, stride, rows, width, height, right, y, width, bottom);   // right bar
}

void ClearNv12ToBlack(uint8_t* addr, int stride, int rows) {
  if (addr == nullptr || stride <= 0 || rows <= 0) return;
  // Counts whole strides, so the padding is cleared too and each plane is a single memset.
  const size_t luma = static_cast<size_t>(stride) * static_cast<size_t>(rows);
  std::memset(addr, 0, luma);
  std::memset(addr + luma, 128, luma / 2);
}

bool BlendRgbaOverNv12(const WatermarkImage& image, uint8_t* addr, int stride, int rows,
                       int clip_width, int clip_height) {
  if (addr == nullptr) return false;
  if (image.width <= 0 || image.height <= 0 || image.rgba.empty()) return true;
  if (image.rgba.size() < static_cast<size_t>(image.width) * image.height * 4) return false;
  const int x0 = std::max(image.x, 0);
  // The sum is taken in 64 bits because a large offset plus the width could overflow an int before
  // the clip limits it.
  const int x1 = static_cast<int>(std::min<int64_t>(int64_t{image.x} + image.width, clip_width));
  const int y0 = std::max(image.y, 0);
  const int y1 = static_cast<int>(std::min<int64_t>(int64_t{image.y} + image.height, clip_height));
  if (x0 >= x1 || y0 >= y1) return true;

  const size_t row_bytes = static_cast<size_t>(stride);
  const size_t image_row = static_cast<size_t>(image.width) * 4;
  const uint8_t* rgba = image.rgba.data();
  // Valid only for positions inside the clipped rectangle. With image.x = -10, picture column 0
  // reads image column 10.
  auto pixel = [&](int px, int py) {
    return rgba + static_cast<size_t>(py - image.y) * image_row +
           static_cast<size_t>(px - image.x) * 4;
  };

  for (int py = y0; py < y1; ++py) {
    uint8_t* out = addr + static_cast<size_t>(py) * row_bytes + x0;
    const uint8_t* p = pixel(x0, py);
    for (int px = x0; px < x1; ++px, ++out, p += 4) {
      const int a = p[3];
      if (a != 0) *out = ClampByte(Mix(*out, RgbToY(p[0], p[1], p[2]), a));
    }
  }

  // Chroma per 2x2 block, from those of its pixels inside the clip rectangle.
  uint8_t* uv = addr + row_bytes * static_cast<size_t>(rows);
  // The ends round down: x1 = 7 stops before the pair of columns 6 and 7. Only the top and left
  // edges can therefore give partly covered blocks.
  const int by_end = y1 & ~1;
  const int bx_end = x1 & ~1;
  for (int by = y0 & ~1; by < by_end; by += 2) {
    uint8_t* row = uv + static_cast<size_t>(by / 2) * row_bytes;
    const bool full_rows = by >= y0 && by + 1 < y1;
    for (int bx = x0 & ~1; bx < bx_end; bx += 2) {
      int sum_r = 0, sum_g = 0, sum_b = 0, sum_a = 0, n = 0;
      if (full_rows && bx >= x0 && bx + 1 < x1) {
        const uint8_t* top = pixel(bx, by);
        const uint8_t* bottom = top + image_row;
        sum_r = top[0] + top[4] + bottom[0] + bottom[4];
        sum_g = top[1] + top[5] + bottom[1] + bottom[5];
        sum_b = top[2] + top[6] + bottom[2] + bottom[6];
        sum_a = top[3] + top[7] + bottom[3] + bottom[7];
        n = 4;
      } else {
        // An image starting at odd column 3 covers half of the block at column 2, so n is 2, or 1
        // if its top row is odd as well. Dividing by the covered count keeps the edge colour at
        // full strength.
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
      }
      if (n == 0 || sum_a == 0) continue;
      const int r = sum_r / n, g = sum_g / n, b = sum_b / n, a = sum_a / n;
      // Pure red gives cb = (-9562 >> 8) + 128 = -38 + 128 = 90 and cr = 112 + 128 = 240; the
      // negative sum needs a shift that rounds down.
      const int cb = ((112 * b - 74 * g - 38 * r + 128) >> 8) + 128;
      const int cr = ((112 * r - 94 * g - 18 * b + 128) >> 8) + 128;
      row[bx] = ClampByte(Mix(row[bx], cb, a));
      row[bx + 1] = ClampByte(Mix(row[bx + 1], cr, a));
    }
  }
  return true;
}

// Uses the same formulas as the blend, so a filled area matches an opaque image area of the same
// colour. Red (255, 0, 0) becomes 82, 90, 240.
YuvColor RgbToYuvColor(int r, int g, int b) {
  YuvColor c;
  c.y = RgbToY(r, g, b);
  c.u = static_cast<uint8_t>(((112 * b - 74 * g - 38 * r + 128) >> 8) + 128);
  c.v = static_cast<uint8_t>(((112 * r - 94 * g - 18 * b + 128) >> 8) + 128);
  return c;
}

void FillRectNv12(uint8_t* y_plane, uint8_t* uv_plane, int stride, int width, int height, int x0,
                  int y0, int x1, int y1, const YuvColor& color) {
  if (y_plane == nullptr || uv_plane == nullptr || stride <= 0 || width <= 0 || height <= 0) return;
  x0 = std::clamp(x0, 0, width);
  x1 = std::clamp(x1, 0, width);
  y0 = std::clamp(y0, 0, height);
  // Only the upper limit is applied here; a y1 of 0 or below is caught by the test that follows.
  y1 = std::min(y1, height);
  if (y1 < 1 || y0 >= y1 || x0 >= x1) return;
  const size_t row_bytes = static_cast<size_t>(stride);
  for (int r = y0; r < y1; ++r) {
    std::memset(y_plane + r * row_bytes + x0, color.y, static_cast<size_t>(x1 - x0));
  }
  const int r_end = std::min(height, (y1 + 1) & ~1);
  // The loop writes bytes c and c + 1, so c must stay below stride - 1. At width and stride 5 the
  // last pair written is at 2; with stride 16 the pair at 4 is written too, its Cr in the padding.
  const int c_end = std::min({width, (x1 + 1) & ~1, stride - 1});
  for (int r = y0 & ~1; r < r_end; r += 2) {
    uint8_t* row = uv_plane + static_cast<size_t>(r / 2) * row_bytes;
    for (int c = x0 & ~1; c < c_end; c += 2) {
      row[c] = color.u;
      row[c + 1] = color.v;
    }
  }
}

bool CopySemiPlanarToNv12(const uint8_t* src, int src_stride, int src_rows, uint32_t format,
                          uint8_t* dst, int dst_stride, int dst_rows, int width, int height) {
  if (src == nullptr || dst == nullptr || !IsSemiPlanarYuv(format)) return false;
  const uint32_t layout = MppFormatLayout(format);
  const size_t src_row = static_cast<size_t>(src_stride);
  const size_t dst_row = static_cast<size_t>(dst_stride);
  const size_t bytes = static_cast<size_t>(width);
  // Goes row by row because the two strides may differ. The width must fit within both, and the
  // pictures must not overlap, as memcpy requires.
  for (int r = 0; r < height; ++r) std::memcpy(dst + r * dst_row, src + r * src_row, bytes);

  const uint8_t* src_uv = src + src_row * static_cast<size_t>(src_rows);
  uint8_t* dst_uv = dst + dst_row * static_cast<size_t>(dst_rows);
  const bool is422 = layout == kMppFmtYuv422sp || layout == kMppFmtYuv422spVu;
  const size_t row_step = is422 ? 2 : 1;  // 4:2:2 drops every other chroma row
  const bool swap = layout == kMppFmtYuv420spVu || layout == kMppFmtYuv422spVu;
  for (int j = 0; j < height / 2; ++j) {
    // Both layouts keep the source stride for chroma; for 4:2:2, output row 3 is read from source
    // row 6.
    const uint8_t* s = src_uv + j * row_step * src_row;
    uint8_t* d = dst_uv + j * dst_row;
    if (!swap) {
      std::memcpy(d, s, bytes);
      continue;
    }
    const size_t pairs = bytes / 2;
    for (size_t i = 0; i < pairs; ++i) {
      d[2 * i] = s[2 * i + 1];
      d[2 * i + 1] = s[2 * i];
    }
    // Odd width: the last pair is half covered; its Cb sits one byte past the width, inside the
    // row's padding when there is any.
    if ((bytes & 1) != 0 && src_row > bytes) d[bytes - 1] = s[bytes];
  }
  return true;
}

}  // namespace brannik
