// The NV12 picture toolkit: the encoder's input picture record and the small software
// operations on NV12 pictures that the outputs need (black clear, RGBA blend, rectangle fill,
// copy from the decoder's semi-planar layouts). Every function takes pointers, strides and sizes,
// owns nothing and keeps no state, so any thread may call it on a picture it owns.
//
// Layout throughout: a luma plane of `stride` bytes per row, followed (at stride x rows bytes)
// by the interleaved Cb/Cr plane of half as many rows with the same stride.
#pragma once

#include <cstdint>

#include "common/media_types.h"

namespace brannik {

// The encoder's NV12 input picture as the 2D engine (descriptor) and the CPU (address) reach it.
// `fd` is -1 and `addr` null when the picture is not reachable that way.
struct EncoderPicture {
  int fd = -1;
  uint8_t* addr = nullptr;
  int32_t width = 0;
  int32_t height = 0;
  int32_t hor_stride = 0;
  int32_t ver_stride = 0;
};

// Reads the picture description of an open encoder (MppEncoder or a test double with the same
// accessors). The descriptor and address are asked for once.
template <typename Encoder>
EncoderPicture DescribeEncoderPicture(const Encoder& encoder) {
  EncoderPicture picture;
  picture.fd = encoder.input_fd();
  picture.addr = encoder.input_addr();
  picture.width = encoder.width();
  picture.height = encoder.height();
  picture.hor_stride = encoder.hor_stride();
  picture.ver_stride = encoder.ver_stride();
  return picture;
}

// Sets an NV12 picture to black: stride x rows luma bytes to 0, then half as many chroma bytes
// to 128. A null address or a non-positive size does nothing.
void ClearNv12ToBlack(uint8_t* addr, int stride, int rows);

// Sets everything of a width x height NV12 picture outside the rectangle at (x, y) of w x h to
// black: the bars around a letterboxed picture. The chroma of every bar pixel goes too, so the
// rectangle's own chroma stays only when its offsets are even and its sizes even or reaching the
// picture's edge (as ComputeResizeGeometry places it). The rectangle itself and the stride
// padding are not written. A null address or a non-positive size does nothing.
void ClearNv12AroundRect(uint8_t* addr, int stride, int rows, int width, int height, int x, int y,
                         int w, int h);

// Blends an RGBA image (straight alpha) over an NV12 picture in place: luma per pixel, chroma
// per 2x2 block with the block's averaged colour and alpha, BT.601 limited-range integer
// formulas, every value clamped to a byte. Only pixels inside both the image and
// [0, clip_width) x [0, clip_height) change; a chroma block cut by an odd clip edge is left
// alone. Returns false when the picture address is null or the image's rgba holds fewer than
// width*height*4 bytes; an empty image is nothing to do (true).
bool BlendRgbaOverNv12(const WatermarkImage& image, uint8_t* addr, int stride, int rows,
                       int clip_width, int clip_height);

struct YuvColor {
  uint8_t y = 0;
  uint8_t u = 0;  // Cb
  uint8_t v = 0;  // Cr
};

// BT.601 limited-range integer conversion (arithmetic shifts).
YuvColor RgbToYuvColor(int r, int g, int b);

// Fills [x0, x1) x [y0, y1) of an NV12 picture (clamped to width x height) with one colour:
// luma per pixel, and every 2x2 chroma block the rectangle touches. Null planes or a
// non-positive stride, width or height do nothing; chroma is never written past a row's stride.
void FillRectNv12(uint8_t* y_plane, uint8_t* uv_plane, int stride, int width, int height, int x0,
                  int y0, int x1, int y1, const YuvColor& color);

// Copies a width x height picture in one of the decoder's semi-planar layouts (MPP format, low
// 20 bits: NV12, NV21, NV16, NV61) into an NV12 picture of the same size without scaling: luma
// row by row, chroma swapped into Cb/Cr order for NV21/NV61, and of 4:2:2 every second chroma
// row (rows 0, 2, 4, ...). Bytes beyond `width` in each destination row are not written.
// Returns false, writing nothing, for any other format or a null pointer.
bool CopySemiPlanarToNv12(const uint8_t* src, int src_stride, int src_rows, uint32_t format,
                          uint8_t* dst, int dst_stride, int dst_rows, int width, int height);

}  // namespace brannik
