#include "platform/mpp/access_units.h"

#include <cstring>

namespace mpp_standin {
namespace {

enum class Kind { kSlice, kFirstSlice, kOpensUnit, kOther };

struct Nal {
  Kind kind = Kind::kOther;
  bool idr = false;
};

// The NAL header at p (at least one byte of the range is left; more are read only when there).
Nal ClassifyH264(const uint8_t* p, size_t left) {
  Nal nal;
  const int type = p[0] & 0x1F;
  if (type == 1 || type == 5) {
    // first_mb_in_slice is the first field after the header: ue(v) 0 is a single 1 bit.
    const bool first = left > 1 && (p[1] & 0x80) != 0;
    nal.kind = first ? Kind::kFirstSlice : Kind::kSlice;
    nal.idr = type == 5;
  } else if (type == 6 || type == 7 || type == 8 || type == 9 || (type >= 14 && type <= 18)) {
    nal.kind = Kind::kOpensUnit;
  }
  return nal;
}

Nal ClassifyHevc(const uint8_t* p, size_t left) {
  Nal nal;
  const int type = (p[0] >> 1) & 0x3F;
  if (type <= 31) {
    // first_slice_segment_in_pic_flag is the first bit after the two-byte header.
    const bool first = left > 2 && (p[2] & 0x80) != 0;
    nal.kind = first ? Kind::kFirstSlice : Kind::kSlice;
    nal.idr = type == 19 || type == 20;
  } else if ((type >= 32 && type <= 35) || type == 39 || (type >= 41 && type <= 44) ||
             (type >= 48 && type <= 55)) {
    nal.kind = Kind::kOpensUnit;
  }
  return nal;
}

// Offset of the byte after the next 00 00 01 at or after `from`, or `size` when there is none.
size_t NextNal(const uint8_t* data, size_t size, size_t from) {
  while (from + 3 <= size) {
    const void* one = std::memchr(data + from + 2, 1, size - from - 2);
    if (one == nullptr) return size;
    const size_t at = static_cast<size_t>(static_cast<const uint8_t*>(one) - data);
    if (data[at - 1] == 0 && data[at - 2] == 0) return at + 1;
    from = at - 1;
  }
  return size;
}

}  // namespace

AccessUnitShape ScanAccessUnits(const uint8_t* data, size_t size, bool hevc) {
  AccessUnitShape shape;
  shape.first_unit = size;
  if (data == nullptr) return shape;
  bool first_nal = true;
  bool after_slice = false;
  for (size_t at = NextNal(data, size, 0); at < size; at = NextNal(data, size, at)) {
    const Nal nal = hevc ? ClassifyHevc(data + at, size - at) : ClassifyH264(data + at, size - at);
    const bool opens = nal.kind == Kind::kOpensUnit || nal.kind == Kind::kFirstSlice;
    if (opens && shape.first_unit == size) {
      shape.first_unit = at >= 4 && data[at - 4] == 0 ? at - 4 : at - 3;
    }
    if (first_nal) {
      // Only zero bytes may come before the first start code.
      size_t lead = 0;
      while (lead < at - 3 && data[lead] == 0) ++lead;
      shape.starts_unit = opens && lead == at - 3;
      first_nal = false;
    } else if (opens && after_slice) {
      ++shape.later_units;
    }
    if (nal.kind == Kind::kSlice || nal.kind == Kind::kFirstSlice) {
      if (shape.slices == 0) shape.first_slice_opens_picture = nal.kind == Kind::kFirstSlice;
      ++shape.slices;
      after_slice = true;
      shape.idr = shape.idr || nal.idr;
    } else if (opens) {
      after_slice = false;
    }
  }
  return shape;
}

}  // namespace mpp_standin
