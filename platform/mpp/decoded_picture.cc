/*
 * Turns libavcodec frames into the semi-planar pictures of an output buffer. LayoutOf picks
 * format, strides and size from the frame; ConvertInto then needs that same layout and a buffer of
 * at least buf_size bytes. Both classify the pixel format through ChromaOf, so a new format needs
 * a case there and in ConvertInto.
 */
#include "platform/mpp/decoded_picture.h"

extern "C" {
#include <libavutil/log.h>
#include <libavutil/pixdesc.h>
}
#include <libyuv.h>

#include <mutex>

namespace mpp_standin {

void QuietLibavOnce() {
  static std::once_flag once;
  // Only libav's default level is lowered; a level the application chose beforehand stays.
  std::call_once(once, [] {
    // Corrupt input is reported through errinfo; libav's own console chatter only adds noise.
    if (av_log_get_level() == AV_LOG_INFO) av_log_set_level(AV_LOG_FATAL);
  });
}

Chroma ChromaOf(int format) {
  // The YUVJ formats differ from their plain twins in sample range, not in plane layout, so they
  // share a case; ConvertInto does not rescale the range.
  switch (format) {
    case AV_PIX_FMT_YUV420P:
    case AV_PIX_FMT_YUVJ420P:
      return Chroma::k420;
    case AV_PIX_FMT_YUV422P:
    case AV_PIX_FMT_YUVJ422P:
      return Chroma::k422;
    case AV_PIX_FMT_YUV444P:
    case AV_PIX_FMT_YUVJ444P:
      return Chroma::k444;
    case AV_PIX_FMT_GRAY8:
      return Chroma::kGray;
    case AV_PIX_FMT_NV12:
      return Chroma::kNv12;
    default:
      return Chroma::kUnsupported;
  }
}

Layout LayoutOf(const AVFrame* frame) {
  Layout layout;
  layout.width = static_cast<uint32_t>(frame->width);
  layout.height = static_cast<uint32_t>(frame->height);
  layout.hor_stride = brannik::AlignUp(layout.width, 16);
  layout.ver_stride = brannik::AlignUp(layout.height, 16);
  const Chroma chroma = ChromaOf(frame->format);
  // Tests the signed frame sizes, since a negative one would look huge after the casts above. The
  // other fields are filled even when this is false, so callers must check it.
  layout.supported = chroma != Chroma::kUnsupported && frame->width > 0 && frame->height > 0;
  layout.fmt = chroma == Chroma::k422 ? MPP_FMT_YUV422SP : MPP_FMT_YUV420SP;
  layout.buf_size = brannik::PictureBytes(layout.fmt, layout.hor_stride, layout.ver_stride);
  return layout;
}

bool ConvertInto(const AVFrame* f, const Layout& l, uint8_t* dst) {
  const int w = static_cast<int>(l.width);
  const int h = static_cast<int>(l.height);
  const int stride = static_cast<int>(l.hor_stride);
  // Chroma starts after the aligned rows, not the visible ones: 1920x1080 has ver_stride 1088,
  // giving offset 1920 * 1088 = 2088960.
  uint8_t* dst_uv = dst + static_cast<size_t>(l.hor_stride) * l.ver_stride;
  // Rounds up so an odd width keeps its last column: 5 pixels need 3 UV pairs, 6 bytes.
  const int chroma_w = (w + 1) / 2;
  switch (ChromaOf(f->format)) {
    case Chroma::k420:
      return libyuv::I420ToNV12(f->data[0], f->linesize[0], f->data[1], f->linesize[1], f->data[2],
                                f->linesize[2], dst, stride, dst_uv, stride, w, h) == 0;
    case Chroma::k422:
      libyuv::CopyPlane(f->data[0], f->linesize[0], dst, stride, w, h);
      // 4:2:2 has chroma on every row, hence h rows here and not (h + 1) / 2.
      libyuv::MergeUVPlane(f->data[1], f->linesize[1], f->data[2], f->linesize[2], dst_uv, stride,
                           chroma_w, h);
      return true;
    case Chroma::k444:
      return libyuv::I444ToNV12(f->data[0], f->linesize[0], f->data[1], f->linesize[1], f->data[2],
                                f->linesize[2], dst, stride, dst_uv, stride, w, h) == 0;
    case Chroma::kGray:
      libyuv::CopyPlane(f->data[0], f->linesize[0], dst, stride, w, h);
      // Gray has no chroma planes; 128 is the neutral value for both U and V.
      libyuv::SetPlane(dst_uv, stride, chroma_w * 2, (h + 1) / 2, 128);
      return true;
    case Chroma::kNv12:
      libyuv::CopyPlane(f->data[0], f->linesize[0], dst, stride, w, h);
      libyuv::CopyPlane(f->data[1], f->linesize[1], dst_uv, stride, chroma_w * 2, (h + 1) / 2);
      return true;
    default:
      return false;
  }
}

bool IsKeyPicture(const AVFrame* frame) {
#ifdef AV_FRAME_FLAG_KEY
  return (frame->flags & AV_FRAME_FLAG_KEY) != 0;
#else
  return frame->key_frame != 0;
#endif
}

uint32_t ErrinfoOf(const AVFrame* frame) {
  return (frame->decode_error_flags != 0 || (frame->flags & AV_FRAME_FLAG_CORRUPT) != 0) ? 1 : 0;
}

}  // namespace mpp_standin
