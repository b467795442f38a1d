/*
 * Splits an H.264 byte stream into NAL units and joins them into one buffer per picture.
 * FindNalUnits only records offsets into the caller's data, so that data must outlive their use;
 * SplitAccessUnits copies the bytes out. Every unit copied gets a 4-byte start code, whatever
 * length it had in the input.
 */
#include "platform/mediakit/h264_annexb.h"

namespace mediakit {
namespace {

// Position just after the next start code at or after `from`, and the start code's first byte
// in *code_begin; `size` when none.
size_t NextStartCode(const uint8_t* data, size_t size, size_t from, size_t* code_begin) {
  for (size_t i = from; i + 3 <= size; ++i) {
    if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
      *code_begin = i;
      return i + 3;
    }
  }
  *code_begin = size;
  return size;
}

}  // namespace

std::vector<NalUnit> FindNalUnits(const uint8_t* data, size_t size) {
  std::vector<NalUnit> units;
  if (data == nullptr || size < 4) return units;
  size_t lead = 0;
  while (lead < size && data[lead] == 0) ++lead;
  if (lead < 2 || lead >= size || data[lead] != 1) return units;  // not Annex-B

  size_t code_begin = 0;
  size_t begin = lead + 1;
  while (begin < size) {
    size_t next = NextStartCode(data, size, begin, &code_begin);
    // The unit ends where the next start code begins, or at `size` when there is none.
    size_t end = code_begin;
    while (end > begin && data[end - 1] == 0) --end;  // trailing_zero_8bits / 4-byte start code
    // Two start codes in a row leave nothing between them, and no unit is recorded.
    if (end > begin) {
      NalUnit unit;
      unit.offset = begin;
      unit.size = end - begin;
      unit.type = data[begin] & 0x1f;
      units.push_back(unit);
    }
    begin = next;
  }
  return units;
}

std::vector<std::vector<uint8_t>> SplitAccessUnits(const uint8_t* data, size_t size) {
  static const uint8_t kStartCode[4] = {0, 0, 0, 1};
  std::vector<std::vector<uint8_t>> access_units;
  std::vector<uint8_t> current;
  bool current_has_picture = false;
  for (const NalUnit& nal : FindNalUnits(data, size)) {
    bool starts_new = false;
    // Nothing can cut before the group holds a slice, so SPS and PPS stay with the picture after
    // them. A later slice cuts only if its first payload bit is set; further slices of the same
    // picture are appended.
    if (current_has_picture) {
      if (nal.type == kNalAud || nal.type == kNalSps || nal.type == kNalPps ||
          nal.type == kNalSei || (nal.type >= 14 && nal.type <= 18)) {
        starts_new = true;
      } else if (IsVcl(nal.type) && nal.size > 1) {
        // first_mb_in_slice is ue(v): value 0 is the single bit 1.
        starts_new = (data[nal.offset + 1] & 0x80) != 0;
      }
    }
    if (starts_new) {
      access_units.push_back(std::move(current));
      // A moved-from vector has no specified content, so it is cleared before reuse.
      current.clear();
      current_has_picture = false;
    }
    current.insert(current.end(), kStartCode, kStartCode + 4);
    current.insert(current.end(), data + nal.offset, data + nal.offset + nal.size);
    if (IsVcl(nal.type)) current_has_picture = true;
  }
  // The last group has no following unit to close it.
  if (!current.empty()) access_units.push_back(std::move(current));
  return access_units;
}

}  // namespace mediakit
