/*
 * Writes a millisecond clock value into a picture as bright and dark cells and recovers it from
 * the decoded luma. DrawStamp places the cells by picture size, while ReadStamp derives position
 * and cell width from the outermost bright columns, so the two share only the cell count and
 * order, the parity rule and the luma levels.
 */
#include "tools/latency_probe/stamp.h"

#include <time.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace latency_probe {
namespace {

constexpr int kCells = 35;  // marker, 32 bits, parity, marker
constexpr uint8_t kBlack = 16;
constexpr uint8_t kWhite = 235;
constexpr int kThreshold = (kBlack + kWhite) / 2;

// Each fold XORs the upper half into the lower, leaving the parity of all bits in bit 0: 7 gives
// 1, 5 gives 0.
int Parity(uint32_t v) {
  v ^= v >> 16;
  v ^= v >> 8;
  v ^= v >> 4;
  v ^= v >> 2;
  v ^= v >> 1;
  return static_cast<int>(v & 1);
}

}  // namespace

uint32_t NowStampMs() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  const uint64_t ms =
      static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
  return static_cast<uint32_t>(ms);
}

void DrawStamp(uint8_t* luma, int stride, int width, int height, uint32_t ms) {
  for (int y = 0; y < height; ++y)
    std::memset(luma + static_cast<size_t>(y) * stride, kBlack, width);
  // The band spans the middle half of the width and a fifth of the height.
  const int x0 = width / 4;
  const int x1 = width - width / 4;
  const int y0 = height * 2 / 5;
  const int y1 = height - height * 2 / 5;
  for (int cell = 0; cell < kCells; ++cell) {
    bool on;
    if (cell == 0 || cell == kCells - 1) {
      on = true;
    } else if (cell <= 32) {
      on = ((ms >> (32 - cell)) & 1) != 0;
    } else {
      on = Parity(ms) != 0;
    }
    if (!on) continue;
    // Both edges use the same formula, so neighbouring cells meet without gaps and rounding never
    // accumulates. At width 1920 the band is 480 to 1440, and cell 1 covers columns 507 to 533.
    const int a = x0 + static_cast<int>(static_cast<int64_t>(x1 - x0) * cell / kCells);
    const int b = x0 + static_cast<int>(static_cast<int64_t>(x1 - x0) * (cell + 1) / kCells);
    for (int y = y0; y < y1; ++y)
      std::memset(luma + static_cast<size_t>(y) * stride + a, kWhite, b - a);
  }
}

bool ReadStamp(const uint8_t* luma, int stride, int width, int height, uint32_t* ms) {
  // The minimum height keeps all five rows inside the plane: height 8 reads rows 2 to 6.
  if (luma == nullptr || width < kCells * 2 || height < 8) return false;
  // Average a few rows around the middle: coding noise on one row must not flip a cell.
  std::vector<int> row(static_cast<size_t>(width), 0);
  const int rows = 5;
  for (int r = 0; r < rows; ++r) {
    const uint8_t* line = luma + static_cast<size_t>(height / 2 - rows / 2 + r) * stride;
    for (int x = 0; x < width; ++x) row[static_cast<size_t>(x)] += line[x];
  }
  for (int& v : row) v /= rows;
  // Any bright column outside the band would stretch this span and shift every cell, hence the
  // black background.
  int first = -1;
  int last = -1;
  for (int x = 0; x < width; ++x) {
    if (row[static_cast<size_t>(x)] > kThreshold) {
      if (first < 0) first = x;
      last = x;
    }
  }
  if (first < 0 || last - first + 1 < kCells * 2) return false;
  const double cell = static_cast<double>(last - first + 1) / kCells;
  auto level = [&](int index) {
    // The middle half of the cell, away from edges blurred by scaling and coding.
    const int a = first + static_cast<int>(cell * (index + 0.25));
    // At least one column is sampled, so the division below never sees zero.
    const int b = std::max(a + 1, first + static_cast<int>(cell * (index + 0.75)));
    int sum = 0;
    for (int x = a; x < b; ++x) sum += row[static_cast<size_t>(x)];
    return sum / (b - a) > kThreshold;
  };
  uint32_t value = 0;
  for (int bit = 1; bit <= 32; ++bit) value = (value << 1) | (level(bit) ? 1u : 0u);
  // Parity catches an odd number of flipped bits; an even number passes. On failure *ms stays
  // untouched.
  if (!level(0) || !level(kCells - 1) || level(33) != (Parity(value) != 0)) return false;
  *ms = value;
  return true;
}

}  // namespace latency_probe
