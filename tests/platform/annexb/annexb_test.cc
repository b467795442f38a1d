#include "platform/annexb/annexb.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using annexb::AccessUnitStarts;
using annexb::FindNalUnits;
using annexb::SplitAccessUnits;

TEST(AnnexBTest, FindsUnitsBehindThreeAndFourByteStartCodes) {
  const std::vector<uint8_t> data = {0,    0, 0, 1, 0x67, 0xAA, 0,    0,    1, 0x68,
                                     0xBB, 0, 0, 0, 1,    0x65, 0x88, 0x80, 0};
  auto units = FindNalUnits(data.data(), data.size());
  ASSERT_EQ(units.size(), 3u);
  EXPECT_EQ(units[0].type, 7);
  EXPECT_EQ(units[0].size, 2u);
  EXPECT_EQ(units[1].type, 8);
  EXPECT_EQ(units[1].size, 2u);  // the zero before the next 4-byte start code is not data
  EXPECT_EQ(units[2].type, 5);
  EXPECT_EQ(units[2].size, 3u);  // trailing zero removed
}

TEST(AnnexBTest, RejectsDataWithoutLeadingStartCode) {
  const std::vector<std::vector<uint8_t>> cases = {
      {},
      {0, 0, 1},
      {0x65, 0x88, 0, 0, 1, 0x65},  // garbage before the first start code
      {0, 1, 0x65, 0x88},           // one zero only
      {0, 0, 0, 0},
  };
  for (const auto& data : cases) {
    EXPECT_TRUE(FindNalUnits(data.data(), data.size()).empty()) << data.size() << " bytes";
  }
}

TEST(AnnexBTest, SplitsPicturesAtFirstSliceAndParameterSets) {
  // SPS PPS IDR(first_mb 0) IDR(second slice) P(first_mb 0) SPS P
  const std::vector<uint8_t> data = {
      0, 0, 0, 1, 0x67, 1,    0, 0, 0, 1, 0x68, 2, 0, 0, 0, 1, 0x65, 0x80, 0, 0, 0, 1, 0x65, 0x40,
      0, 0, 0, 1, 0x41, 0x80, 0, 0, 0, 1, 0x67, 1, 0, 0, 0, 1, 0x41, 0x80};
  auto units = SplitAccessUnits(data.data(), data.size());
  ASSERT_EQ(units.size(), 3u);
  EXPECT_EQ(FindNalUnits(units[0].data(), units[0].size()).size(), 4u);
  EXPECT_EQ(FindNalUnits(units[1].data(), units[1].size()).size(), 1u);
  EXPECT_EQ(FindNalUnits(units[2].data(), units[2].size()).size(), 2u);
  // The same cuts as offsets into the stream: each unit from its 4-byte start code on.
  EXPECT_EQ(AccessUnitStarts(data.data(), data.size()),
            (std::vector<size_t>{0, 24, 30, data.size()}));
}

TEST(AnnexBTest, HevcUnitsOpenAtParameterSetsAndFirstSliceSegments) {
  // VPS SPS PPS IDR_W_RADL(first) IDR_W_RADL(second segment) TRAIL_R(first) AUD TRAIL_R(first):
  // H.265 headers are two bytes, the type in bits 1..6 of the first.
  const std::vector<uint8_t> data = {
      0, 0,    1, 0x40, 1, 0, 0, 1,    0x42, 1,    0, 0, 1, 0x44, 1, 0, 0, 1, 0x26, 1, 0x80, 0, 0,
      1, 0x26, 1, 0x40, 0, 0, 1, 0x02, 1,    0x80, 0, 0, 1, 0x46, 1, 0, 0, 1, 0x02, 1, 0x80};
  auto units = FindNalUnits(data.data(), data.size(), true);
  ASSERT_EQ(units.size(), 8u);
  EXPECT_EQ(units[0].type, 32);
  EXPECT_EQ(units[3].type, 19);
  EXPECT_EQ(units[6].type, 35);
  EXPECT_EQ(AccessUnitStarts(data.data(), data.size(), true),
            (std::vector<size_t>{0, 27, 33, data.size()}));
  EXPECT_EQ(SplitAccessUnits(data.data(), data.size(), true).size(), 3u);
  // Read as H.264 the same bytes are other units: the codec decides the rule.
  EXPECT_NE(AccessUnitStarts(data.data(), data.size(), false),
            AccessUnitStarts(data.data(), data.size(), true));
}

}  // namespace
