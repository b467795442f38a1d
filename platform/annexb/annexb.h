// Annex-B byte streams of H.264 and H.265: finding NAL units behind their start codes and the
// one rule of which NAL unit opens an access unit (a picture), shared by the decoder stand-in
// (which recognises whole pictures in its input), the media-server stand-in (which cuts streams
// into pictures) and the tests. Pure functions, no state, any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace annexb {

// H.264 nal_unit_type values the stand-ins look at.
enum NalType : uint8_t {
  kNalSlice = 1,
  kNalIdr = 5,
  kNalSei = 6,
  kNalSps = 7,
  kNalPps = 8,
  kNalAud = 9,
};

struct NalUnit {
  size_t offset = 0;  // first byte of the NAL header, after the start code
  size_t size = 0;    // bytes from the header to the end of the unit (trailing zeros removed)
  uint8_t type = 0;   // nal_unit_type: 0..31 for H.264, 0..63 for H.265
};

// H.264 slice and slice-partition types: the units that carry a picture.
inline bool IsVcl(uint8_t type) { return type >= 1 && type <= 5; }

// What a NAL unit is to the access-unit rule.
enum class NalKind {
  kSlice,       // a slice that continues a picture
  kFirstSlice,  // the first slice of a picture: opens an access unit
  kOpensUnit,   // a delimiter, parameter set, SEI or other unit that may only begin one
  kOther,
};
struct NalClass {
  NalKind kind = NalKind::kOther;
  bool idr = false;  // a slice of an IDR (H.265: IDR_W_RADL or IDR_N_LP) picture
};

// Classifies the NAL unit whose header starts at `nal`, with `left` (>= 1) bytes readable
// there: the first slice is told by first_mb_in_slice 0 (H.264) or
// first_slice_segment_in_pic_flag (H.265), the first bit after the header.
NalClass ClassifyNal(const uint8_t* nal, size_t left, bool hevc);
inline bool OpensAccessUnit(NalKind kind) {
  return kind == NalKind::kFirstSlice || kind == NalKind::kOpensUnit;
}
inline bool IsSlice(NalKind kind) {
  return kind == NalKind::kSlice || kind == NalKind::kFirstSlice;
}

// Where the start code of the NAL unit at `nal` (> 2) begins: with its leading zero byte when it
// has one (a 4-byte start code).
inline size_t StartCodeBegin(const uint8_t* data, size_t nal) {
  return nal >= 4 && data[nal - 4] == 0 ? nal - 4 : nal - 3;
}

// Offset of the byte after the next 00 00 01 at or after `from`, or `size` when there is none.
size_t NextNal(const uint8_t* data, size_t size, size_t from);

// The NAL units of `data`. Returns an empty list when `data` does not begin with a start code
// (00 00 01 or 00 00 00 01, extra leading zero bytes allowed) or holds no non-empty unit.
std::vector<NalUnit> FindNalUnits(const uint8_t* data, size_t size, bool hevc = false);

// Splits a whole Annex-B stream into access units (each NAL unit behind a 4-byte start code, in
// stream order): a new unit begins at a NAL unit that opens one once the current unit holds a
// picture.
std::vector<std::vector<uint8_t>> SplitAccessUnits(const uint8_t* data, size_t size,
                                                   bool hevc = false);

// Where each access unit of `data` begins (its first start code, with a leading zero byte when
// it has one), by the same rule, followed by `size`.
std::vector<size_t> AccessUnitStarts(const uint8_t* data, size_t size, bool hevc = false);

}  // namespace annexb
