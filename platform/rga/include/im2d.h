// The 2D engine's im2d interface, as this project calls it: buffer import and release, buffer
// descriptions, validation, and the crop/scale/convert operations.
//
// This is the PC stand-in of the board's librga (built on libyuv); a board build links the vendor
// library instead, so only the names, values and behaviour relied upon appear here.
//
// Contract of the stand-in:
// - importbuffer_fd maps the descriptor (memfd or dma-buf) for the handle's lifetime;
//   importbuffer_virtualaddr records the CPU address. Both return 0 on failure, a non-zero handle
//   otherwise. Handles are never reused; releasing one twice, or using a released one, is an
//   error status, never a crash.
// - Pictures are described by wrapbuffer_handle: width/height are the picture, wstride/hstride
//   the allocated plane (pixels per row, rows). Semi-planar chroma starts wstride*hstride bytes
//   after luma.
// - Every operation validates its arguments with imcheck_t first; nothing is read or written
//   outside the imported memory.
// - All operations are synchronous and thread-safe (the handle table has its own lock).
#pragma once

#include <cstdint>

typedef int rga_buffer_handle_t;

// Format codes (the bits above 8 name the layout).
enum {
  RK_FORMAT_RGB_888 = 0x200,       // packed 24-bit, bytes R, G, B
  RK_FORMAT_YCbCr_422_SP = 0x800,  // NV16: luma, then one Cb/Cr row per luma row
  RK_FORMAT_YCrCb_422_SP = 0xC00,  // NV61: as NV16, Cr first
  RK_FORMAT_YCbCr_420_SP = 0xA00,  // NV12: luma, then one Cb/Cr row per two luma rows
  RK_FORMAT_YCrCb_420_SP = 0xE00,  // NV21: as NV12, Cr first
};

// Usage flags of improcess / imcheck_t.
enum {
  IM_SYNC = 1 << 19,  // 0x80000: return when the operation is done
};

// Interpolation of imresize.
enum {
  INTER_LINEAR = 0,
};

typedef enum {
  IM_STATUS_NOERROR = 2,         // imcheck_t: the arguments are acceptable
  IM_STATUS_SUCCESS = 1,         // an operation completed
  IM_STATUS_FAILED = 0,          // the engine could not run the operation
  IM_STATUS_NOT_SUPPORTED = -1,  // a format, ratio or usage the engine cannot do
  IM_STATUS_OUT_OF_MEMORY = -2,
  IM_STATUS_INVALID_PARAM = -3,  // a buffer, handle or rectangle that does not fit
  IM_STATUS_ILLEGAL_PARAM = -4,
} IM_STATUS;

typedef struct im_rect {
  int x;
  int y;
  int width;
  int height;
} im_rect;

// A picture as the engine sees it. Only the fields below are used by the stand-in.
typedef struct rga_buffer_t {
  void* vir_addr;
  void* phy_addr;
  int fd;
  int width;
  int height;
  int wstride;
  int hstride;
  int format;
  rga_buffer_handle_t handle;
} rga_buffer_t;

// Imports a descriptor; width/height/format describe the largest picture it will hold. The
// whole descriptor is mapped (its size from fstat, or width*height*bpp when fstat reports 0).
rga_buffer_handle_t importbuffer_fd(int fd, int width, int height, int format);
// Imports CPU memory of at least width*height*bpp(format) bytes; the memory must outlive the
// handle.
rga_buffer_handle_t importbuffer_virtualaddr(void* va, int width, int height, int format);
// IM_STATUS_SUCCESS, or IM_STATUS_INVALID_PARAM for an unknown or already released handle.
IM_STATUS releasebuffer_handle(rga_buffer_handle_t handle);

// Describes an imported picture. A stride of 0 or less means "equal to width/height".
rga_buffer_t wrapbuffer_handle(rga_buffer_handle_t handle, int width, int height, int format,
                               int wstride = 0, int hstride = 0);

// Validates an operation like the engine does before running it: handles, formats, rectangles
// inside their pictures, even offsets (and even sizes unless the rectangle reaches the picture's
// edge) in YUV pictures, planes inside the imported memory, scale ratio within 1/16..16.
// IM_STATUS_NOERROR when acceptable. An all-zero rectangle means the whole picture; the pattern
// buffer must be empty (handle 0).
IM_STATUS imcheck_t(const rga_buffer_t src, const rga_buffer_t dst, const rga_buffer_t pat,
                    const im_rect src_rect, const im_rect dst_rect, const im_rect pat_rect,
                    const int mode_usage);

// Crops src_rect, scales it (bilinear or better) into dst_rect and converts the layout. Pixels
// of dst outside dst_rect are untouched. IM_STATUS_SUCCESS or the imcheck_t error.
IM_STATUS improcess(rga_buffer_t src, rga_buffer_t dst, rga_buffer_t pat, im_rect srect,
                    im_rect drect, im_rect prect, int usage);
// Whole picture to whole picture of the same size (layout conversion allowed).
IM_STATUS imcopy(const rga_buffer_t src, rga_buffer_t dst, int sync = 1,
                 int* release_fence_fd = nullptr);
// Whole picture scaled to the whole destination. With fx/fy > 0 the destination must measure
// round(src * f); 0 means "use the destination's size".
IM_STATUS imresize(const rga_buffer_t src, rga_buffer_t dst, double fx = 0, double fy = 0,
                   int interpolation = INTER_LINEAR, int sync = 1, int* release_fence_fd = nullptr);

// A text for a status. For the calling thread's most recent failure with this status the text
// names the argument that caused it.
const char* imStrError_t(IM_STATUS status = IM_STATUS_INVALID_PARAM);
