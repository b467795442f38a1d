/*
 * Makes test pictures with ffmpeg, lays them out as semi-planar buffers with strides, and measures
 * how close a result comes to a reference. PlanarPicture is the common form: MakePicture()
 * produces it, PackSemiPlanar() writes it into a strided buffer, ExtractNv12() reads a region of
 * such a buffer back, and FfmpegReference() runs it through ffmpeg to get bytes for Psnr().
 * DecodedPicture joins packing with a MemfdBuffer and hands out frames that point into that
 * memory, so it must outlive them.
 */
#include "tests/support/pictures.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <fstream>

#include "common/rga_format.h"
#include "tests/support/media.h"
#include "tests/support/process.h"

namespace testing_support {

const char* LayoutName(Layout layout) {
  switch (layout) {
    case Layout::kNv12:
      return "NV12";
    case Layout::kNv21:
      return "NV21";
    case Layout::kNv16:
      return "NV16";
    case Layout::kNv61:
      return "NV61";
  }
  return "?";
}

// Derived from the MPP code, so a new layout needs its number in MppFormatOf() and not a second
// table here.
int RgaFormatOf(Layout layout) { return brannik::RgaFormatOfMpp(MppFormatOf(layout)); }

// Is422Format() below tests for the 4:2:2 codes 2 and 7 by number, so the two must change
// together. 99 is the answer for a value outside the enum.
uint32_t MppFormatOf(Layout layout) {
  switch (layout) {
    case Layout::kNv12:
      return 0;
    case Layout::kNv21:
      return 5;
    case Layout::kNv16:
      return 2;
    case Layout::kNv61:
      return 7;
  }
  return 99;
}

bool Is422(Layout layout) { return layout == Layout::kNv16 || layout == Layout::kNv61; }
bool IsCrFirst(Layout layout) { return layout == Layout::kNv21 || layout == Layout::kNv61; }

size_t SemiPlanarBytes(Layout layout, int hor_stride, int ver_stride) {
  const size_t luma = static_cast<size_t>(hor_stride) * ver_stride;
  // 4:2:2 has a chroma row for each luma row, 4:2:0 one for two, rounded up. With strides 16 x 5,
  // NV16 takes 80 * 2 = 160 bytes and NV12 80 + 16 * 3 = 128.
  return Is422(layout) ? luma * 2 : luma + static_cast<size_t>(hor_stride) * ((ver_stride + 1) / 2);
}

namespace {

// `error` must not be null here: the text that Ffmpeg() left in it is read back and given a
// prefix.
bool RunFfmpeg(const std::vector<std::string>& args, std::string* error) {
  if (Ffmpeg(args, error)) return true;
  *error = "ffmpeg failed: " + *error;
  return false;
}

// The planes follow each other as Y, U, V without padding. The caller sets the picture's size and
// is422 first and checks the length of `raw`, because the ranges below are cut without a check.
void SplitPlanes(const std::vector<uint8_t>& raw, PlanarPicture* p) {
  const size_t luma = static_cast<size_t>(p->width) * p->height;
  const size_t chroma = static_cast<size_t>(p->chroma_width()) * p->chroma_height();
  p->y.assign(raw.begin(), raw.begin() + luma);
  p->u.assign(raw.begin() + luma, raw.begin() + luma + chroma);
  p->v.assign(raw.begin() + luma + chroma, raw.begin() + luma + 2 * chroma);
}

}  // namespace

bool MakePicture(const std::string& source, int width, int height, bool is422, PlanarPicture* out,
                 std::string* error) {
  TempDir dir;
  const std::string path = dir.File("picture.yuv");
  // Sources draw even sizes only: draw the next even size and scale to the exact one.
  const std::string even_size =
      std::to_string((width + 1) & ~1) + "x" + std::to_string((height + 1) & ~1);
  // For 5 x 4 the source draws 6 x 4, as (5 + 1) & ~1 = 6 and (4 + 1) & ~1 = 4, and this filter
  // brings it to 5 x 4.
  const std::string scale = "scale=" + std::to_string(width) + ":" + std::to_string(height);
  // "testsrc2" takes its options after '=', "color=c=red" after ':'.
  const std::string options = (source.find('=') == std::string::npos ? "=" : ":");
  if (!RunFfmpeg(
          {"-f", "lavfi", "-i", source + options + "size=" + even_size + ":rate=1", "-frames:v",
           "1", "-vf", scale, "-pix_fmt", is422 ? "yuv422p" : "yuv420p", "-f", "rawvideo", path},
          error)) {
    return false;
  }
  const std::vector<uint8_t> raw = ReadBytes(path);
  // Set before the size check, which asks `out` for its chroma dimensions. On a mismatch the
  // planes are left as they were.
  out->width = width;
  out->height = height;
  out->is422 = is422;
  const size_t expected = static_cast<size_t>(width) * height +
                          2 * static_cast<size_t>(out->chroma_width()) * out->chroma_height();
  if (raw.size() != expected) {
    *error = "unexpected picture size from ffmpeg: " + std::to_string(raw.size());
    return false;
  }
  SplitPlanes(raw, out);
  return true;
}

// `dst` must hold SemiPlanarBytes() for the same layout and strides, and hor_stride must cover
// both the width and 2 * chroma_width(). Padding bytes are not written and keep their old values.
void PackSemiPlanar(const PlanarPicture& p, Layout layout, int hor_stride, int ver_stride,
                    uint8_t* dst) {
  for (int r = 0; r < p.height; ++r) {
    std::memcpy(dst + static_cast<size_t>(r) * hor_stride,
                p.y.data() + static_cast<size_t>(r) * p.width, p.width);
  }
  uint8_t* uv = dst + static_cast<size_t>(hor_stride) * ver_stride;
  const bool swap = IsCrFirst(layout);
  for (int r = 0; r < p.chroma_height(); ++r) {
    for (int c = 0; c < p.chroma_width(); ++c) {
      const size_t i = static_cast<size_t>(r) * p.chroma_width() + c;
      uint8_t* pair = uv + static_cast<size_t>(r) * hor_stride + 2 * c;
      pair[swap ? 1 : 0] = p.u[i];
      pair[swap ? 0 : 1] = p.v[i];
    }
  }
}

// x and y must be even: an odd x would start on the second byte of a chroma pair and exchange U
// and V.
PlanarPicture ExtractNv12(const uint8_t* base, int hor_stride, int ver_stride, int x, int y,
                          int width, int height) {
  PlanarPicture p;
  p.width = width;
  p.height = height;
  p.y.resize(static_cast<size_t>(width) * height);
  for (int r = 0; r < height; ++r) {
    std::memcpy(p.y.data() + static_cast<size_t>(r) * width,
                base + static_cast<size_t>(y + r) * hor_stride + x, width);
  }
  const uint8_t* uv = base + static_cast<size_t>(hor_stride) * ver_stride;
  const int cw = p.chroma_width();
  const int ch = p.chroma_height();
  p.u.resize(static_cast<size_t>(cw) * ch);
  p.v.resize(static_cast<size_t>(cw) * ch);
  for (int r = 0; r < ch; ++r) {
    for (int c = 0; c < cw; ++c) {
      // A region at x = 4, y = 6 starts in chroma row 3 at byte 4. The row is halved but x is not,
      // since two chroma bytes serve two luma columns.
      const uint8_t* pair = uv + static_cast<size_t>(y / 2 + r) * hor_stride + x + 2 * c;
      p.u[static_cast<size_t>(r) * cw + c] = pair[0];
      p.v[static_cast<size_t>(r) * cw + c] = pair[1];
    }
  }
  return p;
}

bool FfmpegReference(const PlanarPicture& input, const std::string& filter, int out_width,
                     int out_height, const std::string& out_pix_fmt, std::vector<uint8_t>* out,
                     std::string* error) {
  TempDir dir;
  const std::string in_path = dir.File("in.yuv");
  const std::string out_path = dir.File("out.raw");
  {
    // The enclosing block closes the stream, which flushes the data before ffmpeg opens the file.
    std::ofstream f(in_path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(input.y.data()), input.y.size());
    f.write(reinterpret_cast<const char*>(input.u.data()), input.u.size());
    f.write(reinterpret_cast<const char*>(input.v.data()), input.v.size());
    if (!f) {
      *error = "cannot write " + in_path;
      return false;
    }
  }
  // Raw video has no header, so pixel format and size must stand before -i, where ffmpeg applies
  // them to the input.
  std::vector<std::string> args = {
      "-f",       "rawvideo",
      "-pix_fmt", input.is422 ? "yuv422p" : "yuv420p",
      "-s",       std::to_string(input.width) + "x" + std::to_string(input.height),
      "-i",       in_path};
  if (!filter.empty()) {
    args.push_back("-vf");
    args.push_back(filter);
  }
  args.insert(args.end(), {"-frames:v", "1", "-pix_fmt", out_pix_fmt, "-f", "rawvideo", out_path});
  if (!RunFfmpeg(args, error)) return false;
  *out = ReadBytes(out_path);
  // Formats other than yuv420p are taken as three bytes a pixel. A 5 x 3 yuv420p picture needs 15
  // + 2 * 3 * 2 = 27 bytes.
  size_t expected = static_cast<size_t>(out_width) * out_height * 3;
  if (out_pix_fmt == "yuv420p") {
    expected = static_cast<size_t>(out_width) * out_height +
               2 * static_cast<size_t>((out_width + 1) / 2) * ((out_height + 1) / 2);
  }
  if (out->size() != expected) {
    *error = "ffmpeg reference has " + std::to_string(out->size()) + " bytes, expected " +
             std::to_string(expected);
    return false;
  }
  return true;
}

double Psnr(const uint8_t* a, const uint8_t* b, size_t count) {
  if (count == 0) return 99.0;
  double sum = 0;
  for (size_t i = 0; i < count; ++i) {
    const double d = static_cast<double>(a[i]) - b[i];
    sum += d * d;
  }
  if (sum == 0) return 99.0;
  // If every byte is off by 1, the mean squared error is 1 and the result about 48.1 dB.
  const double mse = sum / static_cast<double>(count);
  return 10.0 * std::log10(255.0 * 255.0 / mse);
}

double Psnr(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  // A real PSNR of bytes is at least 0, so -1 cannot be taken for a measurement and fails a
  // minimum check.
  if (a.size() != b.size()) return -1.0;
  return Psnr(a.data(), b.data(), a.size());
}

// The descriptor and the mapping show the same memory, so code under test may use either. A failed
// step returns early, and the destructor releases what was obtained by then.
MemfdBuffer::MemfdBuffer(size_t size) : size_(size) {
  fd_ = memfd_create("test-picture", MFD_CLOEXEC);
  if (fd_ < 0) return;
  // A new memfd is empty; it needs its length before it is mapped, and the added bytes read as
  // zero.
  if (ftruncate(fd_, static_cast<off_t>(size)) != 0) return;
  void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
  if (p != MAP_FAILED) data_ = static_cast<uint8_t*>(p);
}

MemfdBuffer::~MemfdBuffer() {
  if (data_ != nullptr) munmap(data_, size_);
  if (fd_ >= 0) close(fd_);
}

namespace {

// Rounds up to a multiple of 16: 16 stays 16, 17 becomes 32.
int Align16(int value) { return (value + 15) & ~15; }

bool Is422Format(uint32_t mpp_format) {
  // Bits above the low 20 are ignored, so 0x100002 still counts as code 2.
  const uint32_t code = mpp_format & 0xFFFFF;
  return code == 2 || code == 7;
}

}  // namespace

// The buffer size depends on the chroma height and not on the byte order, so kNv16 stands for both
// 4:2:2 layouts and kNv12 for other codes.
DecodedPicture::DecodedPicture(int width, int height, int hor_stride, int ver_stride,
                               uint32_t mpp_format)
    : memory_(SemiPlanarBytes(Is422Format(mpp_format) ? Layout::kNv16 : Layout::kNv12, hor_stride,
                              ver_stride)) {
  frame.width = width;
  frame.height = height;
  frame.hor_stride = hor_stride;
  frame.ver_stride = ver_stride;
  frame.format = mpp_format;
  frame.fd = memory_.fd();
  frame.virt_addr = memory_.data();
}

// The delegated constructor runs first, so strides and memory are ready for packing. A 100 x 50
// picture gets strides 112 x 64.
DecodedPicture::DecodedPicture(const PlanarPicture& picture, Layout layout)
    : DecodedPicture(picture.width, picture.height, Align16(picture.width), Align16(picture.height),
                     MppFormatOf(layout)) {
  PackSemiPlanar(picture, layout, frame.hor_stride, frame.ver_stride, data());
}

// Frames made for different times share one picture buffer; the member `frame` keeps its own time.
brannik::DecodedFrame DecodedPicture::At(uint64_t pts_ms) const {
  brannik::DecodedFrame f = frame;
  f.pts_ms = pts_ms;
  return f;
}

}  // namespace testing_support
