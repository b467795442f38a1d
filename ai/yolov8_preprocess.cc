// Model-input preparation: the helpers of yolov8_preprocess.h and the engine's
// preprocessing members (RGA path, CPU path, AI-input dump).
#include "ai/yolov8_preprocess.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>

#include "ai/yolov8_engine.h"
#include "common/logger.h"
#include "common/rga_format.h"
#include <im2d.h>

namespace velkor {
namespace {

// Chroma rows per luma row (1 for 4:2:2, else 4:2:0) and byte order of the supported formats.
bool ChromaLayout(uint32_t format, bool* full_rows, bool* v_first) {
  // The mask drops the flag bits that can accompany a format code, so a flagged frame takes the
  // same branch as a plain one. On false both outputs keep whatever the caller put in them.
  switch (format & brannik::kMppFormatMask) {
    case brannik::kMppFmtYuv420sp:
      *full_rows = false;
      *v_first = false;
      return true;
    case brannik::kMppFmtYuv422sp:
      *full_rows = true;
      *v_first = false;
      return true;
    case brannik::kMppFmtYuv420spVu:
      *full_rows = false;
      *v_first = true;
      return true;
    case brannik::kMppFmtYuv422spVu:
      *full_rows = true;
      *v_first = true;
      return true;
    default:
      return false;
  }
}

// Creates `dir` and its parents (mode 0755); "." is the working directory and needs nothing.
bool CreateDirectories(const std::string& dir) {
  if (dir == ".") return true;
  // An absolute path starts from "/", so its first piece becomes "/var" rather than "var". A
  // relative path starts empty and stays relative to the working directory.
  std::string path = !dir.empty() && dir[0] == '/' ? "/" : "";
  size_t start = 0;
  // Walks the path piece by piece, as mkdir makes one level at a time. "/var//ai/" gives the
  // pieces "", "var", "", "ai" and "": the empty ones are skipped, and the two others lead to
  // "/var" and then "/var/ai". An empty `dir` yields one empty piece and creates nothing.
  while (start <= dir.size()) {
    size_t end = dir.find('/', start);
    if (end == std::string::npos) end = dir.size();
    const std::string piece = dir.substr(start, end - start);
    start = end + 1;
    if (piece.empty() || piece == ".") continue;
    if (!path.empty() && path.back() != '/') path += '/';
    path += piece;
    struct stat st;
    if (stat(path.c_str(), &st) == 0) {
      // stat follows symbolic links, so a link to a directory counts as one, while a regular file
      // in the way ends the walk with false.
      if (!S_ISDIR(st.st_mode)) return false;
      continue;
    }
    // EEXIST covers a directory that another process made between the stat above and this call.
    if (mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) return false;
  }
  return true;
}

}  // namespace

// The smaller of the two scales lets both sides fit. A 1920x1080 frame in a 640x640 input has
// scales 0.333 and 0.593, takes 0.333, becomes 640x360 and gets pad_x 0 and pad_y 140. Width and
// height are divisors and must be positive, which CheckFrameSize ensures for the engine.
LetterboxInfo ComputeLetterbox(int32_t width, int32_t height, int32_t input_width,
                               int32_t input_height) {
  LetterboxInfo info;
  const float scale_w = static_cast<float>(input_width) / static_cast<float>(width);
  const float scale_h = static_cast<float>(input_height) / static_cast<float>(height);
  info.scale = scale_w > scale_h ? scale_h : scale_w;
  // Adding 0.5 before the cast rounds to the nearest pixel; a bare cast would cut 359.9 down to
  // 359.
  info.resized_width = static_cast<int32_t>(std::fmaf(static_cast<float>(width), info.scale, 0.5f));
  info.resized_height =
      static_cast<int32_t>(std::fmaf(static_cast<float>(height), info.scale, 0.5f));
  // A very flat or narrow picture can round to nothing: 4000x2 in 640x640 has scale 0.16, and 2 *
  // 0.16 + 0.5 is cut to 0. At least one row and one column remain, so the later rectangle and
  // loops have something to fill.
  if (info.resized_width < 1) info.resized_width = 1;
  if (info.resized_height < 1) info.resized_height = 1;
  info.pad_x = (input_width - info.resized_width) / 2;
  info.pad_y = (input_height - info.resized_height) / 2;
  return info;
}

int32_t ToRgaFormat(uint32_t mpp_format) { return brannik::RgaFormatOfMpp(mpp_format); }

bool SampleRgbPixel(const brannik::DecodedFrame& frame, int32_t x, int32_t y, uint8_t* r,
                    uint8_t* g, uint8_t* b, std::string* error) {
  // The pointers and the format are checked here, but x and y are not: the caller must keep them
  // inside the picture.
  if (frame.virt_addr == nullptr) {
    *error = "CPU AI preprocess source frame has null virt_addr";
    return false;
  }
  if (r == nullptr || g == nullptr || b == nullptr) {
    *error = "CPU AI preprocess received null RGB output pointer";
    return false;
  }
  bool full_rows = false, v_first = false;
  if (!ChromaLayout(frame.format, &full_rows, &v_first)) {
    *error = "Unsupported decoded format for AI preprocess: " +
             std::to_string(static_cast<int32_t>(frame.format));
    return false;
  }
  const size_t stride = static_cast<size_t>(frame.hor_stride);
  // The chroma plane begins after ver_stride luma rows, not after the visible height. Each
  // horizontal pair of pixels shares two chroma bytes, so x = 5 reads bytes 4 and 5 of its row.
  // With 4:2:0 two luma rows share one chroma row as well, so y = 7 reads row 3.
  const uint8_t* chroma = frame.virt_addr + stride * static_cast<size_t>(frame.ver_stride) +
                          static_cast<size_t>(full_rows ? y : y / 2) * stride +
                          static_cast<size_t>(x & ~1);
  const int32_t u = v_first ? chroma[1] : chroma[0];
  const int32_t v = v_first ? chroma[0] : chroma[1];
  Bt601ToRgb(frame.virt_addr[static_cast<size_t>(y) * stride + x], u, v, r, g, b);
  return true;
}

bool Yolov8Engine::EnsureReusableInputBuffer() {
  if (!(input_width_ > 0 && input_height_ > 0 && input_channels_ == 3)) {
    last_error_ = "Invalid RKNN input shape for preprocess";
    return false;
  }
  const size_t size = static_cast<size_t>(input_width_) * input_height_ * 3;
  // An unchanged size keeps the storage, and with it the imported RGA handle, from one frame to
  // the next.
  if (input_buffer_.size() == size) return true;
  input_buffer_.resize(size);
  // Dropping the handle makes EnsureRgaDestinationHandle import the buffer again. That function
  // compares addresses only, so a new size at the same address would otherwise go unnoticed.
  if (rga_dst_handle_ != 0) {  // the buffer may have moved
    releasebuffer_handle(static_cast<rga_buffer_handle_t>(rga_dst_handle_));
    rga_dst_handle_ = 0;
    rga_dst_key_ = nullptr;
  }
  return true;
}

bool Yolov8Engine::CheckFrameSize(const brannik::DecodedFrame& frame) {
  // A picture without pixels has no letterbox.
  if (frame.width > 0 && frame.height > 0) return true;
  last_error_ = "Invalid decoded frame size for AI preprocess: " + std::to_string(frame.width) +
                "x" + std::to_string(frame.height);
  return false;
}

bool Yolov8Engine::BeginLetterbox(const brannik::DecodedFrame& frame, std::vector<uint8_t>* buffer,
                                  LetterboxInfo* info) {
  if (!EnsureReusableInputBuffer() || !CheckFrameSize(frame)) return false;
  // Repaints the whole buffer because both paths write only the inner picture rectangle; without
  // this the borders could show parts of an earlier frame with another geometry. Refilling a
  // vector that already has the capacity leaves its storage in place, so an RGA import of it stays
  // usable.
  buffer->assign(static_cast<size_t>(input_width_) * input_height_ * 3, kLetterboxPadValue);
  *info = ComputeLetterbox(frame.width, frame.height, input_width_, input_height_);
  return true;
}

bool Yolov8Engine::PrepareInputImage(const brannik::DecodedFrame& frame,
                                     std::vector<uint8_t>* buffer, LetterboxInfo* info) {
  if (buffer == nullptr || info == nullptr) return false;
  if (!CheckFrameSize(frame)) return false;  // before RGA: not a reason to give RGA up
  // RGA reads the source through its descriptor. A frame without one goes straight to the CPU and
  // leaves the availability flag alone, so a later frame with a descriptor can still use RGA.
  if (use_rga_preprocess_ && rga_preprocess_available_ && frame.fd >= 0) {
    if (PrepareInputImageWithRga(frame, buffer, info)) return true;
    // One failure turns the RGA path off for the calls that follow, which saves a failed attempt
    // and an error line for each frame.
    rga_preprocess_available_ = false;
    LogMessage(Logger::kError, "APP")
        << "[AI] RGA preprocess unavailable, fallback to CPU: " << last_error_ << "\n";
  }
  // Also the fallback after a failed RGA attempt: the CPU path starts again from BeginLetterbox,
  // so nothing RGA may have written is left in the buffer.
  return PrepareInputImageWithCpu(frame, buffer, info);
}

bool Yolov8Engine::PrepareInputImageWithRga(const brannik::DecodedFrame& frame,
                                            std::vector<uint8_t>* buffer, LetterboxInfo* info) {
  if (buffer == nullptr || info == nullptr) return false;
  if (!(input_width_ > 0 && input_height_ > 0 && input_channels_ == 3)) {
    last_error_ = "Invalid RKNN input shape for preprocess";
    return false;
  }
  const int32_t format = ToRgaFormat(frame.format);
  // Tested before BeginLetterbox, so an unsupported format costs no buffer fill.
  if (format == -1) {
    last_error_ = "Unsupported decoded format for RGA preprocess: " +
                  std::to_string(static_cast<int32_t>(frame.format));
    return false;
  }
  if (!BeginLetterbox(frame, buffer, info)) return false;
  if (!EnsureRgaSourceHandle(frame, format) || !EnsureRgaDestinationHandle(buffer)) return false;

  // The visible size and the strides are passed separately, so the alignment padding right of and
  // below the picture is not scaled into the model input.
  const rga_buffer_t src =
      wrapbuffer_handle(static_cast<rga_buffer_handle_t>(rga_src_handle_), frame.width,
                        frame.height, format, frame.hor_stride, frame.ver_stride);
  const rga_buffer_t dst =
      wrapbuffer_handle(static_cast<rga_buffer_handle_t>(rga_dst_handle_), input_width_,
                        input_height_, RK_FORMAT_RGB_888, input_width_, input_height_);
  // No third image takes part in this operation, so the pattern descriptor and its rectangle are
  // all zero.
  rga_buffer_t pat;
  std::memset(&pat, 0, sizeof(pat));
  const im_rect src_rect = {0, 0, frame.width, frame.height};
  // RGA scales the source into this rectangle and converts it to RGB in the same pass. The pixels
  // around it keep the padding value from BeginLetterbox.
  const im_rect dst_rect = {info->pad_x, info->pad_y, info->resized_width, info->resized_height};
  const im_rect pat_rect = {0, 0, 0, 0};
  auto detail = [&](IM_STATUS status) {
    return std::string(imStrError_t(status)) + " src=" + std::to_string(frame.width) + "x" +
           std::to_string(frame.height) + " stride=" + std::to_string(frame.hor_stride) + "x" +
           std::to_string(frame.ver_stride) + " fmt=" + std::to_string(format) +
           " dst=" + std::to_string(input_width_) + "x" + std::to_string(input_height_) +
           " rect=(" + std::to_string(info->pad_x) + "," + std::to_string(info->pad_y) + "," +
           std::to_string(info->resized_width) + "," + std::to_string(info->resized_height) + ")";
  };
  const IM_STATUS check = imcheck_t(src, dst, pat, src_rect, dst_rect, pat_rect, 0);
  if (check != IM_STATUS_NOERROR) {
    last_error_ = "RGA imcheck failed: " + detail(check);
    return false;
  }
  // IM_SYNC makes the call return after the hardware has finished, so the caller can read the
  // buffer at once.
  const IM_STATUS status = improcess(src, dst, pat, src_rect, dst_rect, pat_rect, IM_SYNC);
  // improcess reports success with IM_STATUS_SUCCESS while imcheck uses IM_STATUS_NOERROR. They
  // are different values, so the two comparisons cannot be swapped.
  if (status != IM_STATUS_SUCCESS) {
    last_error_ = "RGA improcess failed: " + detail(status);
    return false;
  }
  last_error_.clear();
  return true;
}

bool Yolov8Engine::EnsureRgaSourceHandle(const brannik::DecodedFrame& frame, int32_t rga_format) {
  // A duplicated descriptor has a new number but the same device and inode, so the key is built
  // from those and not from frame.fd. The geometry and the format belong to the key because the
  // import depends on them.
  struct stat buffer {};
  const bool known = fstat(frame.fd, &buffer) == 0;
  const SourceKey key{known ? static_cast<uint64_t>(buffer.st_dev) : 0,
                      known ? static_cast<uint64_t>(buffer.st_ino) : 0,
                      frame.width,
                      frame.height,
                      frame.hor_stride,
                      frame.ver_stride,
                      rga_format};
  // When fstat failed the buffer cannot be identified, so a cached handle is not reused and the
  // frame is imported afresh.
  if (rga_src_handle_ != 0 && known && rga_src_key_ == key) return true;
  // There is room for one import. A different buffer, size, stride or format releases the old
  // handle first, which would leak if it were simply overwritten.
  if (rga_src_handle_ != 0) {
    releasebuffer_handle(static_cast<rga_buffer_handle_t>(rga_src_handle_));
    rga_src_handle_ = 0;
    rga_src_key_ = SourceKey();
  }
  const rga_buffer_handle_t handle =
      importbuffer_fd(frame.fd, frame.hor_stride, frame.ver_stride, rga_format);
  // A failed import yields just 0, so the message uses the text of a fixed status and does not
  // tell the actual cause.
  if (handle == 0) {
    last_error_ = std::string("importbuffer_fd for AI source failed: ") +
                  imStrError_t(IM_STATUS_INVALID_PARAM);
    return false;
  }
  rga_src_handle_ = static_cast<uint32_t>(handle);
  rga_src_key_ = key;
  return true;
}

bool Yolov8Engine::EnsureRgaDestinationHandle(std::vector<uint8_t>* buffer) {
  if (buffer == nullptr || buffer->empty()) {
    last_error_ = "AI preprocess destination buffer is empty";
    return false;
  }
  // The handle stays valid as long as the vector's storage does not move. A change of the input
  // size is handled by EnsureReusableInputBuffer.
  if (rga_dst_handle_ != 0 && rga_dst_key_ == buffer->data()) return true;
  if (rga_dst_handle_ != 0) {
    releasebuffer_handle(static_cast<rga_buffer_handle_t>(rga_dst_handle_));
    rga_dst_handle_ = 0;
    rga_dst_key_ = nullptr;
  }
  const rga_buffer_handle_t handle =
      importbuffer_virtualaddr(buffer->data(), input_width_, input_height_, RK_FORMAT_RGB_888);
  if (handle == 0) {
    last_error_ = std::string("importbuffer_virtualaddr for AI dst failed: ") +
                  imStrError_t(IM_STATUS_INVALID_PARAM);
    return false;
  }
  rga_dst_handle_ = static_cast<uint32_t>(handle);
  rga_dst_key_ = buffer->data();
  return true;
}

// Can be called repeatedly: a released handle is set to 0 and skipped next time. The keys are
// reset too, so the next frame imports both buffers again.
void Yolov8Engine::ReleaseRgaPreprocessResources() {
  if (rga_src_handle_ != 0) {
    releasebuffer_handle(static_cast<rga_buffer_handle_t>(rga_src_handle_));
    rga_src_handle_ = 0;
  }
  if (rga_dst_handle_ != 0) {
    releasebuffer_handle(static_cast<rga_buffer_handle_t>(rga_dst_handle_));
    rga_dst_handle_ = 0;
  }
  rga_src_key_ = SourceKey();
  rga_dst_key_ = nullptr;
}

bool Yolov8Engine::PrepareInputImageWithCpu(const brannik::DecodedFrame& frame,
                                            std::vector<uint8_t>* buffer, LetterboxInfo* info) {
  if (buffer == nullptr || info == nullptr) return false;
  if (!BeginLetterbox(frame, buffer, info)) return false;
  // Every destination pixel would fail alike; check once with the pixel rules' own texts.
  uint8_t probe[3];
  if (!SampleRgbPixel(frame, 0, 0, &probe[0], &probe[1], &probe[2], &last_error_)) return false;

  bool full_rows = false, v_first = false;
  // The result needs no check, as the probe above has already accepted this format.
  ChromaLayout(frame.format, &full_rows, &v_first);
  const size_t stride = static_cast<size_t>(frame.hor_stride);
  const uint8_t* chroma_plane = frame.virt_addr + stride * static_cast<size_t>(frame.ver_stride);
  const int32_t u_offset = v_first ? 1 : 0;
  // Nearest neighbour anchored at the top-left corner: source column of each destination column.
  std::vector<int32_t> source_x(static_cast<size_t>(info->resized_width));
  // The column table is computed once and serves each row, which keeps the division out of the
  // inner loop. At scale 0.5 destination column 100 reads source column 200. The min keeps the
  // index inside the picture however the float division rounds.
  for (int32_t k = 0; k < info->resized_width; ++k) {
    source_x[k] =
        std::min(static_cast<int32_t>(static_cast<float>(k) / info->scale), frame.width - 1);
  }
  for (int32_t j = 0; j < info->resized_height; ++j) {
    const int32_t sy =
        std::min(static_cast<int32_t>(static_cast<float>(j) / info->scale), frame.height - 1);
    const uint8_t* luma = frame.virt_addr + static_cast<size_t>(sy) * stride;
    const uint8_t* chroma = chroma_plane + static_cast<size_t>(full_rows ? sy : sy / 2) * stride;
    // Start of the picture within destination row pad_y + j, three bytes per pixel. For 1920x1080
    // in 640x640, row 0 starts at (140 * 640 + 0) * 3 = 268800.
    uint8_t* out =
        buffer->data() + (static_cast<size_t>(info->pad_y + j) * input_width_ + info->pad_x) * 3;
    for (int32_t k = 0; k < info->resized_width; ++k, out += 3) {
      const int32_t sx = source_x[k];
      const uint8_t* pair = chroma + (sx & ~1);
      Bt601ToRgb(luma[sx], pair[u_offset], pair[1 - u_offset], &out[0], &out[1], &out[2]);
    }
  }
  return true;
}

bool Yolov8Engine::MaybeDumpAiInput(const std::vector<uint8_t>& buffer, uint64_t pts_ms) {
  const std::string& dir = config_.dump_ai_input_dir;
  const int32_t every = config_.dump_ai_input_every;
  // Dumping switched off counts as success and does not advance the counter.
  if (dir.empty() || every <= 0) return true;
  ++dump_counter_;
  // With `every` = 25 the calls 25, 50, 75 write a file; the first call writes one only when
  // `every` is 1.
  if (dump_counter_ % static_cast<uint64_t>(every) != 0) return true;
  // The PPM header below states the model size, so a buffer of another length would give an
  // unreadable or shifted picture.
  if (buffer.size() != static_cast<size_t>(input_width_) * input_height_ * input_channels_) {
    last_error_ = "AI input rgb buffer size mismatch for dump";
    return false;
  }
  if (!CreateDirectories(dir)) {
    last_error_ = "Failed to create ai input dump dir: " + dir;
    return false;
  }
  // back() is valid because an empty `dir` returned above. The counter keeps names apart even when
  // two frames have the same pts.
  const std::string path = dir + (dir.back() == '/' ? "" : "/") + "nandu_ai_input_" +
                           std::to_string(dump_counter_) + "_pts_" + std::to_string(pts_ms) + "_" +
                           std::to_string(input_width_) + "x" + std::to_string(input_height_) +
                           ".ppm";
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  if (!file.is_open()) {
    last_error_ = "Failed to open ai input dump file: " + path;
    return false;
  }
  file << "P6\n" << input_width_ << " " << input_height_ << "\n255\n";
  file.write(reinterpret_cast<const char*>(buffer.data()),
             static_cast<std::streamsize>(buffer.size()));
  // Pushes the buffered bytes out before the state is tested; otherwise a full disk might show up
  // only in the destructor, where nobody checks.
  file.flush();
  if (!file) {
    last_error_ = "Failed to write ai input dump file: " + path;
    return false;
  }
  if (config_.detail_info) {
    LogMessage(Logger::kInfo, "APP")
        << "[AI-DUMP] saved input rgb to " << path << " pts_ms=" << pts_ms
        << " frame_index=" << dump_counter_ << "\n";
  }
  return true;
}

}  // namespace velkor
