// Decoded pictures of the decoder stand-in: the layout a picture takes in an MPP output buffer
// (semi-planar, strides aligned to 16) and its conversion into it, shared by both decoders
// (stream_decoder.cc, jpeg_task_decoder.cc). Pure functions, any thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/mpp/libav_handles.h"
#include "platform/mpp/mpp_internal.h"

namespace mpp_standin {

// Lowers libavcodec's console output once per process (corrupt input is reported by errinfo).
void QuietLibavOnce();

enum class Chroma { k420, k422, k444, kGray, kNv12, kUnsupported };
Chroma ChromaOf(int format);

// Where and how a decoded picture is laid out in an output buffer.
struct Layout {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t hor_stride = 0;
  uint32_t ver_stride = 0;
  MppFrameFormat fmt = MPP_FMT_YUV420SP;
  size_t buf_size = 0;
  bool supported = false;

  bool SameAs(const Layout& other) const {
    return width == other.width && height == other.height && fmt == other.fmt &&
           supported == other.supported;
  }
};

// The layout of `frame` in an output buffer: NV12, or NV16 for 4:2:2 sources.
Layout LayoutOf(const AVFrame* frame);
// Writes the picture into `dst` (at least layout.buf_size bytes) as NV12 or NV16.
bool ConvertInto(const AVFrame* f, const Layout& l, uint8_t* dst);
bool IsKeyPicture(const AVFrame* frame);
// 1 when libavcodec reports the picture as damaged (errors or concealment), else 0.
uint32_t ErrinfoOf(const AVFrame* frame);

}  // namespace mpp_standin
