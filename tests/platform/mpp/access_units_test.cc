// Recognising whole access units in Annex-B bytes: where units start, pictures that span several
// slices, parameter sets repeated inside a picture (and the later half a parser cuts there), and
// ranges that start in the middle of one.
#include "platform/mpp/access_units.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace {

using mpp_standin::AccessUnitShape;
using mpp_standin::ScanAccessUnits;

// NAL units written as their first bytes (header and, for slices, the first payload byte), each
// after a four-byte start code, with a few payload bytes behind.
std::vector<uint8_t> AnnexB(const std::vector<std::vector<uint8_t>>& nals) {
  std::vector<uint8_t> out;
  for (const auto& nal : nals) {
    out.insert(out.end(), {0, 0, 0, 1});
    out.insert(out.end(), nal.begin(), nal.end());
    out.insert(out.end(), {0x11, 0x22, 0x33});
  }
  return out;
}

// H.264 headers (nal_ref_idc 3) and slices whose first_mb_in_slice is 0 (first) or not.
const std::vector<uint8_t> kAud = {0x09, 0xF0}, kSps = {0x67}, kPps = {0x68}, kSei = {0x06},
                           kIdrFirst = {0x65, 0x88}, kIdrLater = {0x65, 0x40},
                           kPFirst = {0x41, 0x9A}, kPLater = {0x41, 0x20};
// H.265 headers: type in bits 1..6 of the first byte, then first_slice_segment_in_pic_flag.
const std::vector<uint8_t> kVps = {0x40, 0x01}, kHSps = {0x42, 0x01}, kHPps = {0x44, 0x01},
                           kHAud = {0x46, 0x01, 0x50}, kHIdrFirst = {0x26, 0x01, 0xAF},
                           kTrailFirst = {0x02, 0x01, 0xD0}, kTrailLater = {0x02, 0x01, 0x60},
                           kSuffixSei = {0x50, 0x01, 0x05};

struct Case {
  std::string name;
  bool hevc;
  std::vector<uint8_t> bytes;
  bool starts_unit;
  int later_units;
  int slices;
  bool idr;
  bool opens_picture;  // first_slice_opens_picture
  bool one_picture;
  size_t first_unit;  // kNone: no unit starts in the range
};

constexpr size_t kNone = SIZE_MAX;

TEST(AccessUnits, ShapesOfAnnexBRanges) {
  const std::vector<uint8_t> mid_nal = {0x9A, 0x00, 0x12, 0x00, 0x00, 0x01, 0x41, 0x9A, 0x55};
  const std::vector<uint8_t> three_byte_code = {0x00, 0x00, 0x01, 0x41, 0x9A, 0x55};
  const std::vector<Case> cases = {
      {"h264 delimiter, parameter sets and an IDR picture", false,
       AnnexB({kAud, kSps, kPps, kSei, kIdrFirst}), true, 0, 1, true, true, true, 0},
      {"h264 picture in three slices", false, AnnexB({kPFirst, kPLater, kPLater}), true, 0, 3,
       false, true, true, 0},
      {"h264 start code of three bytes", false, three_byte_code, true, 0, 1, false, true, true, 0},
      {"h264 two pictures", false, AnnexB({kIdrFirst, kPFirst}), true, 1, 2, true, true, false, 0},
      {"h264 two pictures, the second behind a delimiter", false,
       AnnexB({kPFirst, kPLater, kAud, kPFirst}), true, 1, 3, false, true, false, 0},
      {"h264 parameter sets repeated between the slices of a picture", false,
       AnnexB({kSps, kPps, kIdrFirst, kSps, kPps, kIdrLater}), true, 1, 2, true, true, false, 0},
      {"h264 range starting at a later slice", false, AnnexB({kPLater, kPLater}), false, 0, 2,
       false, false, false, kNone},
      {"h264 tail of a picture, then the next picture", false, AnnexB({kPLater, kAud, kPFirst}),
       false, 1, 2, false, false, false, 9},
      {"h264 range starting inside a NAL unit, the next picture behind it", false, mid_nal, false,
       0, 1, false, true, false, 3},
      {"h264 parameter sets only", false, AnnexB({kSps, kPps}), true, 0, 0, false, false, false, 0},
      {"h264 later slice behind parameter sets repeated inside a picture", false,
       AnnexB({kSps, kPps, kIdrLater}), true, 0, 1, true, false, false, 0},
      {"empty", false, {}, false, 0, 0, false, false, false, kNone},
      {"zero bytes only", false, {0, 0, 0, 0}, false, 0, 0, false, false, false, kNone},
      {"h265 parameter sets and an IDR picture", true, AnnexB({kVps, kHSps, kHPps, kHIdrFirst}),
       true, 0, 1, true, true, true, 0},
      {"h265 picture in two segments and a suffix SEI", true,
       AnnexB({kHAud, kTrailFirst, kTrailLater, kSuffixSei}), true, 0, 2, false, true, true, 0},
      {"h265 two pictures", true, AnnexB({kTrailFirst, kHAud, kTrailFirst}), true, 1, 2, false,
       true, false, 0},
      {"h265 range starting at a later segment", true, AnnexB({kTrailLater}), false, 0, 1, false,
       false, false, kNone},
      {"h265 later segment behind parameter sets repeated inside a picture", true,
       AnnexB({kHSps, kHPps, kTrailLater}), true, 0, 1, false, false, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const AccessUnitShape shape = ScanAccessUnits(c.bytes.data(), c.bytes.size(), c.hevc);
    EXPECT_EQ(shape.starts_unit, c.starts_unit);
    EXPECT_EQ(shape.later_units, c.later_units);
    EXPECT_EQ(shape.slices, c.slices);
    EXPECT_EQ(shape.idr, c.idr);
    EXPECT_EQ(shape.first_slice_opens_picture, c.opens_picture);
    EXPECT_EQ(shape.OnePicture(), c.one_picture);
    EXPECT_EQ(shape.first_unit, c.first_unit == kNone ? c.bytes.size() : c.first_unit);
  }
}

}  // namespace
