// The JPEG frame-header reader that sizes the decoder's output buffer, on arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "codec/jpeg_header.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int width = 0;
  int height = 0;
  if (brannik::ReadJpegPictureSize(data, size, &width, &height) &&
      (width < 1 || height < 1 || width > 65535 || height > 65535)) {
    std::abort();
  }
  return 0;
}
