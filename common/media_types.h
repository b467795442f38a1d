// Plain records that travel between the parts of tesmora and pellam, with their text forms.
// They carry no behaviour beyond construction and copying; every operation on them belongs to
// the component that produces or consumes them. Copies are deep (strings, vectors).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/picture_layout.h"

namespace brannik {

// Compressed format of an input packet or of an encoder's output.
enum class InputCodec : int32_t {
  kMjpeg = 0,
  kH264 = 1,
  kH265 = 2,
};

// MPP coding types of the codecs above (MJPEG 8, AVC 7, HEVC 0x1000004).
uint32_t MppCodingType(InputCodec codec);
// "H264", "H265", and "MJPEG" for every other value (the packet log line's form).
const char* InputCodecText(InputCodec codec);
// FFmpeg's name of the codec and of its raw stream format: "h264", "hevc", else "mjpeg".
const char* InputCodecFfmpegName(InputCodec codec);
// "h264", "h265", else "mjpeg" (the diagnostic events' form).
const char* InputCodecLowerText(InputCodec codec);

// One decoded picture as the decoder hands it to its frame callback. `virt_addr` and `fd` are
// borrowed from the decoder and valid only during that callback: a consumer that keeps the
// picture copies the bytes and dup()s the descriptor. The record frees nothing.
struct DecodedFrame {
  int32_t width = 0;
  int32_t height = 0;
  int32_t hor_stride = 0;  // bytes per luma row
  int32_t ver_stride = 0;  // luma rows; chroma starts hor_stride * ver_stride bytes in
  uint32_t format = 0;     // MPP frame format; consumers read the low 20 bits only
  int32_t fd = -1;
  uint8_t* virt_addr = nullptr;
  uint64_t pts_ms = 0;
  uint64_t decode_put_us = 0;
  uint64_t decode_wait_us = 0;
  uint64_t decode_total_us = 0;
};

// An RGBA overlay image. `x`/`y` are even; `rgba` is width*height*4 bytes, R G B A per pixel,
// rows without padding. An empty `rgba` means an empty image.
struct WatermarkImage {
  int32_t x = 0;
  int32_t y = 0;
  int32_t width = 0;
  int32_t height = 0;
  std::string text;
  std::vector<uint8_t> rgba;
};

}  // namespace brannik

namespace velkor {

// One unit of compressed input. The payload lives in `bytes` or in the object kept alive by
// `holder`; `data`/`size` point at it. A null `data` or a zero `size` carries nothing.
struct CompressedPacket {
  std::vector<uint8_t> bytes;
  const uint8_t* data = nullptr;
  size_t size = 0;
  std::shared_ptr<void> holder;
  uint64_t pts_ms = 0;  // monotonic milliseconds at the moment of reading
  brannik::InputCodec codec = brannik::InputCodec::kMjpeg;
  bool end_of_stream = false;

  bool Empty() const { return data == nullptr || size == 0; }
};

enum SourceType : int32_t {
  kV4l2 = 0,
  kRtsp = 1,
  kLocalVideo = 2,
};
const char* SourceTypeText(int32_t type);  // "v4l2", "rtsp", "localvideo", else "unknown"

struct SourceDescriptor {
  int32_t type = kV4l2;
  std::string label;     // "v4l2-local-input", "rtsp-network-input", "local-video-input"
  std::string location;  // device, masked RTSP URL or file path
  bool compressed = true;
  bool raw = false;
};

enum StreamRole : int32_t {
  kMain = 0,
  kSub = 1,
  kAi = 2,
};
const char* StreamRoleText(int32_t role);  // "main", "sub", "ai", else "unknown"

enum class ResizeMode : int32_t {
  kStretch = 0,
  kLetterbox = 1,
  kCenterCrop = 2,
};

struct StreamProfile {
  int32_t role = kMain;
  std::string app;
  std::string stream_name;
  int32_t width = 0;
  int32_t height = 0;
  int32_t bitrate = 0;  // <= 0: use the configured bitrate
  bool show_osd = false;
  bool draw_detections = false;
  ResizeMode resize_mode = ResizeMode::kStretch;
};

// The geometry a resize actually used, so that boxes in source pixels map into the output.
struct FrameTransformInfo {
  int32_t mode = 0;
  int32_t src_x = 0;
  int32_t src_y = 0;
  int32_t src_width = 0;
  int32_t src_height = 0;
  int32_t dst_x = 0;
  int32_t dst_y = 0;
  int32_t dst_width = 0;
  int32_t dst_height = 0;
  int32_t output_width = 0;
  int32_t output_height = 0;
  bool valid = false;
};

enum class PixelFormat : int32_t {
  kUnknown = 0,
  kNv12 = 1,
  kRgb888 = 2,
  kRgba8888 = 3,
  kMjpeg = 4,
  kH264 = 5,
  kH265 = 6,
};
const char* PixelFormatText(PixelFormat format);  // "nv12", ..., "unknown"
// Maps an MPP frame-format code (low 20 bits) to the dispatcher's pixel format.
PixelFormat PixelFormatFromMpp(uint32_t mpp_format);

enum class FrameStorage : int32_t {
  kUnknown = 0,
  kDmaBuf = 1,
  kVirtual = 2,
};
const char* FrameStorageText(FrameStorage storage);  // "unknown", "dmabuf", "virtual"

// The frame record fanned out to the stream branches. `fd`/`virt_addr` are copies of borrowed
// values: a branch worker must not read through them.
struct UnifiedFrame {
  uint64_t frame_id = 0;
  uint64_t pts_ms = 0;
  int32_t width = 0;
  int32_t height = 0;
  int32_t hor_stride = 0;
  int32_t ver_stride = 0;
  PixelFormat format = PixelFormat::kUnknown;
  int32_t raw_format = 0;
  FrameStorage storage = FrameStorage::kUnknown;
  int32_t fd = -1;
  uint8_t* virt_addr = nullptr;
  uint64_t decode_total_us = 0;
  SourceDescriptor source;
};

// Builds the dispatcher's record from a decoded picture (frame_id is left to the caller).
UnifiedFrame MakeUnifiedFrame(const brannik::DecodedFrame& frame, const SourceDescriptor& source);

struct DetectionBox {
  int32_t x = 0;
  int32_t y = 0;
  int32_t width = 0;
  int32_t height = 0;
  int32_t class_id = 0;
  float score = 0.0f;
  std::string label;
};

struct DetectionFrame {
  uint64_t pts_ms = 0;
  int32_t frame_width = 0;
  int32_t frame_height = 0;
  int32_t input_width = 0;
  int32_t input_height = 0;
  int64_t preprocess_us = 0;
  int64_t npu_us = 0;
  std::vector<DetectionBox> boxes;  // highest score first
};

struct BranchStats {
  int32_t role = kMain;
  uint64_t submitted = 0;
  uint64_t dropped = 0;
  uint64_t processed = 0;
  uint64_t queue_depth = 0;
};

inline const char* YesNo(bool flag) { return flag ? "yes" : "no"; }

}  // namespace velkor
