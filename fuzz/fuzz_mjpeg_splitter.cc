// The MJPEG picture splitter on arbitrary pipe output, cut into chunks of the sizes the input's
// first bytes choose. Every picture it returns must be a whole SOI..EOI picture.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "source/mjpeg_splitter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // A small bound, so that the drop path is reached too.
  velkor::MjpegSplitter splitter(64 + data[0] * 16);
  const size_t chunk = 1 + data[1];
  data += 2;
  size -= 2;
  std::vector<uint8_t> picture;
  for (size_t at = 0; at < size; at += chunk) {
    const size_t n = size - at < chunk ? size - at : chunk;
    splitter.Append(data + at, n);
    while (splitter.NextPicture(&picture)) {
      if (picture.size() < 4 || picture[0] != 0xFF || picture[1] != 0xD8 ||
          picture[picture.size() - 2] != 0xFF || picture[picture.size() - 1] != 0xD9) {
        std::abort();
      }
    }
  }
  return 0;
}
