/*
 * Turns codec, source, role, format and storage values into fixed texts and MPP codes, and copies
 * a decoded picture into the record handed to the stream branches. The codec functions all read
 * one row chosen by RowOf, so a codec's names stay together. The texts are string literals, which
 * callers must not free. Values outside the known set get a default instead of an error.
 */
#include "common/media_types.h"

namespace brannik {

namespace {

// Every name of a codec, in one row: MPP's coding type and the texts of the log lines, of
// ffmpeg's command lines and of the diagnostic events. MJPEG stands for every unknown value.
struct CodecRow {
  uint32_t mpp_coding;
  const char* text;
  const char* ffmpeg;
  const char* lower;
};

// The rows are static, so the returned reference stays valid after the call. In the H265 row the
// names differ: ffmpeg gets "hevc", the events "h265".
const CodecRow& RowOf(InputCodec codec) {
  static constexpr CodecRow kMjpeg{8, "MJPEG", "mjpeg", "mjpeg"};
  static constexpr CodecRow kH264{7, "H264", "h264", "h264"};
  static constexpr CodecRow kH265{0x1000004, "H265", "hevc", "h265"};
  switch (codec) {
    case InputCodec::kH264:
      return kH264;
    case InputCodec::kH265:
      return kH265;
    default:
      return kMjpeg;
  }
}

}  // namespace

uint32_t MppCodingType(InputCodec codec) { return RowOf(codec).mpp_coding; }
const char* InputCodecText(InputCodec codec) { return RowOf(codec).text; }
const char* InputCodecFfmpegName(InputCodec codec) { return RowOf(codec).ffmpeg; }
const char* InputCodecLowerText(InputCodec codec) { return RowOf(codec).lower; }

}  // namespace brannik

namespace velkor {

const char* SourceTypeText(int32_t type) {
  switch (type) {
    case kV4l2:
      return "v4l2";
    case kRtsp:
      return "rtsp";
    case kLocalVideo:
      return "localvideo";
    default:
      return "unknown";
  }
}

const char* StreamRoleText(int32_t role) {
  switch (role) {
    case kMain:
      return "main";
    case kSub:
      return "sub";
    case kAi:
      return "ai";
    default:
      return "unknown";
  }
}

const char* PixelFormatText(PixelFormat format) {
  switch (format) {
    case PixelFormat::kNv12:
      return "nv12";
    case PixelFormat::kRgb888:
      return "rgb888";
    case PixelFormat::kRgba8888:
      return "rgba8888";
    case PixelFormat::kMjpeg:
      return "mjpeg";
    case PixelFormat::kH264:
      return "h264";
    case PixelFormat::kH265:
      return "h265";
    default:
      return "unknown";
  }
}

PixelFormat PixelFormatFromMpp(uint32_t mpp_format) {
  // Flags above the low 20 bits are dropped first, as they would defeat the equality and range
  // tests below.
  const uint32_t layout = brannik::MppFormatLayout(mpp_format);
  // All four semi-planar layouts, 4:2:2 and Cr-first included, become kNv12; MakeUnifiedFrame
  // keeps the exact code in raw_format.
  if (brannik::IsSemiPlanarYuv(layout)) return PixelFormat::kNv12;
  if (layout == brannik::kMppFmtRgb888) return PixelFormat::kRgb888;
  // The four 32-bit orders have consecutive codes, 0x1000A to 0x1000D, so a range test covers
  // them: 0x1000B gives kRgba8888.
  if (layout >= brannik::kMppFmtArgb8888 && layout <= brannik::kMppFmtRgba8888) {
    return PixelFormat::kRgba8888;
  }
  return PixelFormat::kUnknown;
}

const char* FrameStorageText(FrameStorage storage) {
  switch (storage) {
    case FrameStorage::kDmaBuf:
      return "dmabuf";
    case FrameStorage::kVirtual:
      return "virtual";
    default:
      return "unknown";
  }
}

UnifiedFrame MakeUnifiedFrame(const brannik::DecodedFrame& frame, const SourceDescriptor& source) {
  UnifiedFrame out;
  out.pts_ms = frame.pts_ms;
  out.width = frame.width;
  out.height = frame.height;
  out.hor_stride = frame.hor_stride;
  out.ver_stride = frame.ver_stride;
  out.format = PixelFormatFromMpp(frame.format);
  out.raw_format = static_cast<int32_t>(frame.format);
  // Descriptor 0 is valid, so only a negative fd selects kVirtual, whatever virt_addr holds.
  out.storage = frame.fd >= 0 ? FrameStorage::kDmaBuf : FrameStorage::kVirtual;
  out.fd = frame.fd;
  out.virt_addr = frame.virt_addr;
  out.decode_total_us = frame.decode_total_us;
  out.source = source;
  return out;
}

}  // namespace velkor
