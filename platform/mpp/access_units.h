// What the NAL units of an Annex-B byte range say about access units (pictures), for H.264 and
// H.265. The decoder stand-in uses it to recognise input that arrives one whole access unit per
// packet (a demuxer's output), which it can then decode without waiting for the next unit's
// first bytes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace mpp_standin {

struct AccessUnitShape {
  // The range begins (after any zero bytes) with a start code and a NAL unit that opens an
  // access unit: a delimiter, parameter set, SEI, or the first slice of a picture.
  bool starts_unit = false;
  // NAL units after the first slice that open another access unit: 0 for one whole picture.
  int later_units = 0;
  // Slice NAL units in the range.
  int slices = 0;
  // The range holds an IDR picture.
  bool idr = false;
  // Where the first start code that opens an access unit begins (with its leading zero byte,
  // when it has one); the size of the range when none does.
  size_t first_unit = 0;
  // The first slice in the range is the first slice of its picture. A range whose slices begin
  // later in a picture continues one cut before it (at a parameter set repeated between slices).
  bool first_slice_opens_picture = false;

  // One picture and nothing of the next: starts a unit, begins with a picture's first slice,
  // opens no other unit.
  bool OnePicture() const {
    return starts_unit && slices > 0 && first_slice_opens_picture && later_units == 0;
  }
  // Slices of a picture whose first slice is not in the range.
  bool ContinuesPicture() const { return slices > 0 && !first_slice_opens_picture; }
};

AccessUnitShape ScanAccessUnits(const uint8_t* data, size_t size, bool hevc);

}  // namespace mpp_standin
