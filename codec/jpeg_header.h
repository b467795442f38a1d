// Reads the picture size of a JPEG from its frame header, before decoding, so that the decoder's
// output buffer can be sized for the picture that arrives rather than the one that was asked for.
#pragma once

#include <cstddef>
#include <cstdint>

namespace brannik {

// Walks the marker segments of the JPEG in `data` (`size` bytes) up to its first start-of-frame
// segment and stores the picture's width and height. Returns false, leaving the outputs alone,
// when the bytes do not start with SOI, a segment runs past the end, the scan starts first, or
// the frame header holds a zero size. Never reads outside [data, data + size).
bool ReadJpegPictureSize(const uint8_t* data, size_t size, int* width, int* height);

}  // namespace brannik
