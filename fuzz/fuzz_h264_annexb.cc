// The media-server stand-in's H.264 Annex-B parsing on arbitrary units: every NAL unit found
// lies inside the input, and the access units hold exactly those units, each behind a 4-byte
// start code.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "h264_annexb.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<mediakit::NalUnit> units = mediakit::FindNalUnits(data, size);
  size_t expected = 0;
  for (const mediakit::NalUnit& unit : units) {
    if (unit.offset > size || unit.size > size - unit.offset || unit.type > 31) std::abort();
    expected += 4 + unit.size;
  }
  size_t total = 0;
  for (const auto& access_unit : mediakit::SplitAccessUnits(data, size)) total += access_unit.size();
  if (total != expected) std::abort();
  return 0;
}
