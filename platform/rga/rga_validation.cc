// The 2D-engine stand-in's checks: formats and their byte sizes, the arguments of an import and
// of an operation, and the status texts with the calling thread's last failure detail.
#include <sstream>
#include <string>

#include "platform/rga/rga_internal.h"

namespace rga_standin {
namespace {

// Largest enlargement or reduction of one operation, as on the board's engine.
constexpr double kMaxScaleRatio = 16.0;

// The calling thread's most recent failure, for imStrError_t.
thread_local IM_STATUS t_last_status = IM_STATUS_SUCCESS;
// Describes the failure that set t_last_status. Fail writes the two together, so the detail is
// only meaningful for that one status.
thread_local std::string t_last_detail;
// Owns the characters imStrError_t hands out. The returned pointer therefore holds until the same
// thread asks for another text, and texts of different threads do not overwrite each other.
thread_local std::string t_error_text;

std::string RectText(const im_rect& r) {
  std::ostringstream out;
  out << "(" << r.x << "," << r.y << "," << r.width << "," << r.height << ")";
  return out.str();
}

// Checks one side in dependency order: handle, format, strides, bytes, rectangle. Later steps rely
// on earlier ones, for example RequiredBytes needs a known layout and positive sizes. *out is
// written only once everything has passed, and it carries the resolved strides and rectangle, so
// users of the Picture need not repeat the defaults.
IM_STATUS CheckSide(const char* side, const rga_buffer_t& buf, const im_rect& rect_in,
                    bool allow_rgb, Picture* out) {
  const std::string name(side);
  Mapping mapping;
  {
    State& state = GetState();
    velkor::MutexLock lock(state.mutex);
    // Handle 0 is what a failed import returns, and next_handle starts at 1, so it is treated as
    // not imported without a lookup.
    auto it = buf.handle != 0 ? state.handles.find(buf.handle) : state.handles.end();
    if (it == state.handles.end()) {
      return Fail(IM_STATUS_INVALID_PARAM,
                  name + " handle " + std::to_string(buf.handle) + " is not imported");
    }
    // Copied so that the lock covers the table lookup alone; the remaining checks work on the
    // copy.
    mapping = it->second;
  }
  const FormatInfo info = Describe(buf.format);
  if (info.layout == Layout::kNone || (info.layout == Layout::kRgb888 && !allow_rgb)) {
    return Fail(IM_STATUS_NOT_SUPPORTED,
                name + " format " + FormatText(buf.format) + " is not supported");
  }
  // Repeats the defaulting of wrapbuffer_handle, because an rga_buffer_t can also be filled in by
  // hand with strides left at 0.
  const int wstride = buf.wstride > 0 ? buf.wstride : buf.width;
  const int hstride = buf.hstride > 0 ? buf.hstride : buf.height;
  if (buf.width <= 0 || buf.height <= 0 || wstride < buf.width || hstride < buf.height) {
    return Fail(IM_STATUS_INVALID_PARAM, name + " picture " + std::to_string(buf.width) + "x" +
                                             std::to_string(buf.height) + " with stride " +
                                             std::to_string(wstride) + "x" +
                                             std::to_string(hstride) + " is not valid");
  }
  const size_t needed = RequiredBytes(info, buf.width, buf.height, wstride, hstride);
  // The import fixed the size, while the strides come from the later description. An NV12 import
  // of 1920x1080 covers 3110400 bytes; described with hstride 1088 it needs 1920*1088 + 1920*539 +
  // 1920 = 3125760 and is refused.
  if (needed > mapping.size) {
    return Fail(IM_STATUS_INVALID_PARAM, name + " picture needs " + std::to_string(needed) +
                                             " bytes, imported buffer has " +
                                             std::to_string(mapping.size));
  }
  im_rect rect = rect_in;
  if (RectIsEmpty(rect)) rect = im_rect{0, 0, buf.width, buf.height};
  // The far edges are compared by subtraction because x + width could overflow an int. Once this
  // has passed, the sums in the alignment test below are at most the picture's size.
  if (rect.x < 0 || rect.y < 0 || rect.width <= 0 || rect.height <= 0 ||
      rect.width > buf.width - rect.x || rect.height > buf.height - rect.y) {
    return Fail(IM_STATUS_INVALID_PARAM, name + " rect " + RectText(rect) + " is outside the " +
                                             std::to_string(buf.width) + "x" +
                                             std::to_string(buf.height) + " picture");
  }
  if (info.layout == Layout::kSemiPlanar) {
    // Chroma is shared by pixel pairs (and row pairs in 4:2:0): a rectangle may not split a
    // chroma sample except where the picture itself ends.
    const bool odd_x = (rect.x & 1) != 0;
    // An odd width is accepted only at the right edge. In a picture 101 wide, x=60 with width 41
    // ends at 101 and passes, while x=60 with width 31 is refused.
    const bool odd_w = (rect.width & 1) != 0 && rect.x + rect.width != buf.width;
    // With one chroma row per luma row (4:2:2) any row can start or end the rectangle, so the
    // vertical tests apply to 4:2:0 alone.
    const bool odd_y = info.chroma_vsub == 2 && (rect.y & 1) != 0;
    const bool odd_h =
        info.chroma_vsub == 2 && (rect.height & 1) != 0 && rect.y + rect.height != buf.height;
    if (odd_x || odd_w || odd_y || odd_h) {
      return Fail(IM_STATUS_INVALID_PARAM,
                  name + " rect " + RectText(rect) + " is not aligned to 2 in a YUV picture");
    }
  }
  out->base = mapping.base;
  out->info = info;
  out->width = buf.width;
  out->height = buf.height;
  out->wstride = wstride;
  out->hstride = hstride;
  out->rect = rect;
  return IM_STATUS_NOERROR;
}

}  // namespace

// Overwrites the thread's previous failure and hands the status back, so a caller can record and
// return in one statement. Successful calls do not clear the record.
IM_STATUS Fail(IM_STATUS status, const std::string& detail) {
  t_last_status = status;
  t_last_detail = detail;
  return status;
}

FormatInfo Describe(int format) {
  switch (format) {
    case RK_FORMAT_YCbCr_420_SP:
      return {Layout::kSemiPlanar, 2, false};
    case RK_FORMAT_YCrCb_420_SP:
      return {Layout::kSemiPlanar, 2, true};
    case RK_FORMAT_YCbCr_422_SP:
      return {Layout::kSemiPlanar, 1, false};
    case RK_FORMAT_YCrCb_422_SP:
      return {Layout::kSemiPlanar, 1, true};
    case RK_FORMAT_RGB_888:
      return {Layout::kRgb888, 1, false};
    default:
      // Layout::kNone marks an unknown code. ValidImportArgs and CheckSide both turn it into a
      // failure before any size is computed from it.
      return {};
  }
}

// Counts up to the last visible byte, not the whole allocation, so the final row needs no stride
// padding. Width and height must be positive, since one row is subtracted before multiplying.
size_t RequiredBytes(const FormatInfo& info, int width, int height, int wstride, int hstride) {
  const size_t ws = static_cast<size_t>(wstride);
  if (info.layout == Layout::kRgb888) {
    // RGB has a single plane, so hstride plays no part. 100x10 with wstride 128 gives 128*3*9 +
    // 300 = 3756 bytes.
    return ws * 3 * static_cast<size_t>(height - 1) + static_cast<size_t>(width) * 3;
  }
  // Rounded up, so an odd last luma row still has its chroma row: 5 rows in 4:2:0 need 3.
  const size_t chroma_rows =
      static_cast<size_t>((height + info.chroma_vsub - 1) / info.chroma_vsub);
  // A chroma row holds two bytes per pixel pair, so an odd width rounds up: 5 pixels take 6 bytes.
  return ws * static_cast<size_t>(hstride) + ws * (chroma_rows - 1) +
         static_cast<size_t>((width + 1) / 2 * 2);
}

std::string FormatText(int format) {
  std::ostringstream out;
  out << "0x" << std::hex << format;
  return out.str();
}

// All four fields must be zero. A rectangle such as (10,0,0,0) is not empty and fails the bounds
// check in CheckSide.
bool RectIsEmpty(const im_rect& r) { return r.x == 0 && r.y == 0 && r.width == 0 && r.height == 0; }

bool ValidImportArgs(int width, int height, int format, const char* call) {
  if (width <= 0 || height <= 0) {
    Fail(IM_STATUS_INVALID_PARAM, std::string(call) + ": size " + std::to_string(width) + "x" +
                                      std::to_string(height) + " is not positive");
    return false;
  }
  if (Describe(format).layout == Layout::kNone) {
    Fail(IM_STATUS_INVALID_PARAM, std::string(call) + ": unsupported format " + FormatText(format));
    return false;
  }
  return true;
}

IM_STATUS CheckAll(const rga_buffer_t& src, const rga_buffer_t& dst, const rga_buffer_t& pat,
                   const im_rect& srect, const im_rect& drect, const im_rect& prect, int usage,
                   Picture* s, Picture* d) {
  if (pat.handle != 0 || pat.vir_addr != nullptr || !RectIsEmpty(prect)) {
    return Fail(IM_STATUS_NOT_SUPPORTED, "pattern buffers are not supported");
  }
  if ((usage & ~IM_SYNC) != 0) {
    return Fail(IM_STATUS_NOT_SUPPORTED, "usage " + FormatText(usage) + " is not supported");
  }
  // The source must be semi-planar; RGB is accepted as a destination only. *s and *d are both
  // filled only when the result is IM_STATUS_NOERROR.
  IM_STATUS status = CheckSide("src", src, srect, /*allow_rgb=*/false, s);
  if (status != IM_STATUS_NOERROR) return status;
  status = CheckSide("dst", dst, drect, /*allow_rgb=*/true, d);
  if (status != IM_STATUS_NOERROR) return status;
  // Uses the resolved rectangles, whose sizes CheckSide has proved positive, so the division is
  // defined. Each axis is judged alone and the limits are inclusive: 1920 to 120 is exactly 1/16
  // and passes, 1920 to 118 is refused.
  const double rx = static_cast<double>(d->rect.width) / s->rect.width;
  const double ry = static_cast<double>(d->rect.height) / s->rect.height;
  if (rx > kMaxScaleRatio || ry > kMaxScaleRatio || rx < 1.0 / kMaxScaleRatio ||
      ry < 1.0 / kMaxScaleRatio) {
    return Fail(IM_STATUS_NOT_SUPPORTED, "scale from " + RectText(s->rect) + " to " +
                                             RectText(d->rect) + " exceeds 1/16..16");
  }
  return IM_STATUS_NOERROR;
}

}  // namespace rga_standin

using namespace rga_standin;

IM_STATUS imcheck_t(const rga_buffer_t src, const rga_buffer_t dst, const rga_buffer_t pat,
                    const im_rect src_rect, const im_rect dst_rect, const im_rect pat_rect,
                    const int mode_usage) {
  Picture s;
  Picture d;
  return CheckAll(src, dst, pat, src_rect, dst_rect, pat_rect, mode_usage, &s, &d);
}

const char* imStrError_t(IM_STATUS status) {
  const char* base = nullptr;
  switch (status) {
    case IM_STATUS_NOERROR:
      base = "No errors during operation";
      break;
    case IM_STATUS_SUCCESS:
      base = "Run successfully";
      break;
    case IM_STATUS_FAILED:
      base = "Failed to run the operation";
      break;
    case IM_STATUS_NOT_SUPPORTED:
      base = "Not supported";
      break;
    case IM_STATUS_OUT_OF_MEMORY:
      base = "Out of memory";
      break;
    case IM_STATUS_INVALID_PARAM:
      base = "Invalid parameters";
      break;
    case IM_STATUS_ILLEGAL_PARAM:
      base = "Illegal parameters";
      break;
    default:
      base = "Unknown status";
      break;
  }
  t_error_text = base;
  // The detail is added only when the thread's last failure had the status asked about. After a
  // lookup of handle 7 fails, IM_STATUS_INVALID_PARAM gives "Invalid parameters: src handle 7 is
  // not imported", while IM_STATUS_FAILED gives its plain text.
  if (status == t_last_status && !t_last_detail.empty() && status != IM_STATUS_SUCCESS &&
      status != IM_STATUS_NOERROR) {
    t_error_text += ": " + t_last_detail;
  }
  return t_error_text.c_str();
}
