/*
 * Cuts H.264 and H.265 byte streams into NAL units and groups those into pictures. NextNal finds
 * the start codes, and ClassifyNal reads the first bytes of a unit to tell its role.
 * SplitAccessUnits and AccessUnitStarts apply the same rule to those roles: the first returns
 * copies, the second only offsets into the input. Both remember whether the current group already
 * has a slice, so that leading parameter sets stay with the picture that follows them.
 */
#include "platform/annexb/annexb.h"

#include <cstring>

namespace annexb {
NalClass ClassifyNal(const uint8_t* nal, size_t left, bool hevc) {
  NalClass result;
  if (hevc) {
    // The H.265 type sits in bits 1 to 6 of the first byte: 0x26 gives 19, an IDR slice.
    const int type = (nal[0] >> 1) & 0x3F;
    if (type <= 31) {
      // The H.265 header is two bytes long, so the flag is the top bit of the third. A slice too
      // short to hold it counts as a continuing one.
      const bool first = left > 2 && (nal[2] & 0x80) != 0;
      result.kind = first ? NalKind::kFirstSlice : NalKind::kSlice;
      result.idr = type == 19 || type == 20;
    } else if ((type >= 32 && type <= 35) || type == 39 || (type >= 41 && type <= 44) ||
               (type >= 48 && type <= 55)) {
      result.kind = NalKind::kOpensUnit;
    }
    return result;
  }
  const int type = nal[0] & 0x1F;
  if (type == kNalSlice || type == kNalIdr) {
    // first_mb_in_slice is ue(v): value 0 is the single bit 1.
    const bool first = left > 1 && (nal[1] & 0x80) != 0;
    result.kind = first ? NalKind::kFirstSlice : NalKind::kSlice;
    result.idr = type == kNalIdr;
  } else if (type == kNalSei || type == kNalSps || type == kNalPps || type == kNalAud ||
             (type >= 14 && type <= 18)) {
    result.kind = NalKind::kOpensUnit;
  }
  return result;
}

size_t NextNal(const uint8_t* data, size_t size, size_t from) {
  if (data == nullptr) return size;
  while (from + 3 <= size) {
    // Searches for the 01 byte, starting two bytes in so that both zeros before it lie at or after
    // `from`. The loop condition leaves at least one byte to search.
    const void* one = std::memchr(data + from + 2, 1, size - from - 2);
    if (one == nullptr) return size;
    const size_t at = static_cast<size_t>(static_cast<const uint8_t*>(one) - data);
    if (data[at - 1] == 0 && data[at - 2] == 0) return at + 1;
    // The next search starts at from + 2, which is just past the 01 rejected here.
    from = at - 1;
  }
  return size;
}

std::vector<NalUnit> FindNalUnits(const uint8_t* data, size_t size, bool hevc) {
  std::vector<NalUnit> units;
  if (data == nullptr || size < 4) return units;
  size_t lead = 0;
  while (lead < size && data[lead] == 0) ++lead;
  if (lead < 2 || lead >= size || data[lead] != 1) return units;  // not Annex-B

  size_t begin = lead + 1;
  while (begin < size) {
    const size_t next = NextNal(data, size, begin);
    size_t end = next < size ? next - 3 : size;
    while (end > begin && data[end - 1] == 0) --end;  // trailing_zero_8bits / 4-byte start code
    if (end > begin) {
      NalUnit unit;
      unit.offset = begin;
      unit.size = end - begin;
      unit.type = hevc ? (data[begin] >> 1) & 0x3F : data[begin] & 0x1F;
      units.push_back(unit);
    }
    begin = next;
  }
  return units;
}

std::vector<std::vector<uint8_t>> SplitAccessUnits(const uint8_t* data, size_t size, bool hevc) {
  static const uint8_t kStartCode[4] = {0, 0, 0, 1};
  std::vector<std::vector<uint8_t>> access_units;
  std::vector<uint8_t> current;
  bool has_picture = false;
  for (const NalUnit& nal : FindNalUnits(data, size, hevc)) {
    const NalClass nal_class = ClassifyNal(data + nal.offset, nal.size, hevc);
    // For SPS, PPS, first slice, first slice, only the last unit cuts: the parameter sets come
    // before any slice and stay with the first picture.
    if (has_picture && OpensAccessUnit(nal_class.kind)) {
      access_units.push_back(std::move(current));
      current.clear();
      has_picture = false;
    }
    current.insert(current.end(), kStartCode, kStartCode + 4);
    current.insert(current.end(), data + nal.offset, data + nal.offset + nal.size);
    if (IsSlice(nal_class.kind)) has_picture = true;
  }
  if (!current.empty()) access_units.push_back(std::move(current));
  return access_units;
}

std::vector<size_t> AccessUnitStarts(const uint8_t* data, size_t size, bool hevc) {
  std::vector<size_t> starts;
  bool has_picture = false;
  for (size_t at = NextNal(data, size, 0); at < size; at = NextNal(data, size, at)) {
    // The length runs to the end of the buffer, not of the unit, which is enough because only the
    // leading bytes are read.
    const NalClass nal = ClassifyNal(data + at, size - at, hevc);
    // The first unit found opens an entry whatever its kind.
    if (starts.empty() || (has_picture && OpensAccessUnit(nal.kind))) {
      starts.push_back(StartCodeBegin(data, at));
      has_picture = false;
    }
    if (IsSlice(nal.kind)) has_picture = true;
  }
  // The closing `size` makes each neighbouring pair the bounds of one access unit; input without a
  // unit gives just `size`.
  starts.push_back(size);
  return starts;
}

}  // namespace annexb
