// The Annex-B parsing of the stand-ins on arbitrary units: every NAL unit found
// lies inside the input, and the access units hold exactly those units, each behind a 4-byte
// start code.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "annexb.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<annexb::NalUnit> units = annexb::FindNalUnits(data, size);
  size_t expected = 0;
  for (const annexb::NalUnit& unit : units) {
    if (unit.offset > size || unit.size > size - unit.offset || unit.type > 31) std::abort();
    expected += 4 + unit.size;
  }
  size_t total = 0;
  for (const auto& access_unit : annexb::SplitAccessUnits(data, size)) total += access_unit.size();
  if (total != expected) std::abort();
  return 0;
}
