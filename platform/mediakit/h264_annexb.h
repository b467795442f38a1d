// H.264 Annex-B byte-stream helpers of the media-server stand-in: finding NAL units behind their
// start codes and grouping a stream into access units. Pure functions, no state, any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace mediakit {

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
  uint8_t type = 0;   // nal_unit_type, 0..31
};

inline bool IsVcl(uint8_t type) { return type >= 1 && type <= 5; }

// The NAL units of `data`. Returns an empty list when `data` does not begin with a start code
// (00 00 01 or 00 00 00 01, extra leading zero bytes allowed) or holds no non-empty unit.
std::vector<NalUnit> FindNalUnits(const uint8_t* data, size_t size);

// Splits a whole Annex-B stream into access units (each with its start codes, in stream order).
// A new unit begins at an access-unit delimiter, parameter set or SEI that follows a picture,
// or at a slice whose first_mb_in_slice is 0 when the current unit already holds a picture.
std::vector<std::vector<uint8_t>> SplitAccessUnits(const uint8_t* data, size_t size);

}  // namespace mediakit
