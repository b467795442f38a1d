#include "codec/jpeg_header.h"

namespace brannik {

bool ReadJpegPictureSize(const uint8_t* data, size_t size, int* width, int* height) {
  if (data == nullptr || size < 4 || data[0] != 0xFF || data[1] != 0xD8) return false;
  size_t at = 2;
  while (at + 1 < size) {
    if (data[at] != 0xFF) return false;  // a segment must start with a marker
    const uint8_t marker = data[at + 1];
    if (marker == 0xFF) {  // fill byte before a marker
      ++at;
      continue;
    }
    at += 2;
    // Markers that stand alone, without a length: TEM and the restart markers.
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) continue;
    if (marker == 0xD9 || marker == 0xDA) return false;  // end of image or scan before a frame
    if (at + 2 > size) return false;
    const size_t length = (static_cast<size_t>(data[at]) << 8) | data[at + 1];
    if (length < 2 || at + length > size) return false;
    // Start-of-frame markers: C0-CF except DHT (C4), JPG (C8) and DAC (CC).
    const bool frame =
        marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (frame) {
      // Length (2), precision (1), number of lines (2), samples per line (2).
      if (length < 7) return false;
      const int h = (data[at + 3] << 8) | data[at + 4];
      const int w = (data[at + 5] << 8) | data[at + 6];
      if (w == 0 || h == 0) return false;
      *width = w;
      *height = h;
      return true;
    }
    at += length;
  }
  return false;
}

}  // namespace brannik
