// Time stamps drawn into pictures, for measuring the latency of a video pipeline end to end.
//
// The stamp is a band of 35 cells across the middle of the picture: a white cell, 32 bits of a
// millisecond clock (white = 1, most significant bit first), an even-parity bit and a white cell,
// on a black picture. The reader finds the band from its two white end cells along the middle
// rows, so the stamp survives scaling, letterboxing and centre crops that keep the band's middle
// half of the width in view, as well as lossy coding.
#pragma once

#include <cstdint>

namespace latency_probe {

// Milliseconds of the wall clock, modulo 2^32: both ends of a measurement run on one machine.
uint32_t NowStampMs();

// Paints the stamp of `ms` into an 8-bit luma plane (the whole plane: black with the band).
void DrawStamp(uint8_t* luma, int stride, int width, int height, uint32_t ms);

// Reads the stamp from a luma plane; false when no well-formed stamp is found.
bool ReadStamp(const uint8_t* luma, int stride, int width, int height, uint32_t* ms);

}  // namespace latency_probe
