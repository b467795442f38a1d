// Runs the detection engine on NV12 pictures read from files and prints what it finds, one JSON
// object a line: {"file": ..., "boxes": [[class_id, score, x, y, width, height], ...]} in the
// picture's pixels. The pictures go through the engine as tesmora gives them to it, in a
// descriptor (the 2D engine's letterbox) with their CPU address beside it. For the tests that hold
// the engine's results against an independent decode of the same model.
//
//   detect_picture MODEL WIDTH HEIGHT PICTURE.nv12 [PICTURE.nv12 ...]
//
// Exit status 0, or 1 with the reason on standard error (a model that does not load, a picture
// of the wrong size, a failed inference).
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "ai/yolov8_engine.h"

namespace {

int Fail(const std::string& text) {
  std::fprintf(stderr, "detect_picture: %s\n", text.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) return Fail("usage: detect_picture MODEL WIDTH HEIGHT PICTURE.nv12 [...]");
  const int width = std::atoi(argv[2]);
  const int height = std::atoi(argv[3]);
  if (width < 2 || height < 2 || width % 2 || height % 2)
    return Fail("WIDTH and HEIGHT must be even, 2 or more");
  velkor::Yolov8Engine engine;
  engine.Configure(velkor::AppConfigV2());
  if (!engine.LoadModel(argv[1]))
    return Fail("cannot load " + std::string(argv[1]) + ": " + engine.last_error());
  const size_t bytes = static_cast<size_t>(width) * height * 3 / 2;
  const int fd = memfd_create("detect_picture", MFD_CLOEXEC);
  if (fd < 0 || ftruncate(fd, static_cast<off_t>(bytes)) != 0)
    return Fail("cannot make the picture buffer");
  void* mapped = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (mapped == MAP_FAILED) return Fail("cannot map the picture buffer");
  uint8_t* picture = static_cast<uint8_t*>(mapped);
  for (int i = 4; i < argc; ++i) {
    std::ifstream file(argv[i], std::ios::binary);
    const std::vector<char> data((std::istreambuf_iterator<char>(file)),
                                 std::istreambuf_iterator<char>());
    if (data.size() != bytes) {
      return Fail(std::string(argv[i]) + " is " + std::to_string(data.size()) + " bytes, not " +
                  std::to_string(bytes));
    }
    std::memcpy(picture, data.data(), bytes);
    brannik::DecodedFrame frame;
    frame.width = width;
    frame.height = height;
    frame.hor_stride = width;
    frame.ver_stride = height;
    frame.format = 0;  // NV12
    frame.fd = fd;
    frame.virt_addr = picture;
    frame.pts_ms = static_cast<uint64_t>(i);
    velkor::DetectionFrame result;
    if (!engine.Infer(frame, &result))
      return Fail(std::string(argv[i]) + ": " + engine.last_error());
    std::string line = "{\"file\": \"" + std::string(argv[i]) + "\", \"boxes\": [";
    for (size_t b = 0; b < result.boxes.size(); ++b) {
      const velkor::DetectionBox& box = result.boxes[b];
      char entry[160];
      std::snprintf(entry, sizeof(entry), "%s[%d, %.6f, %d, %d, %d, %d]", b ? ", " : "",
                    box.class_id, static_cast<double>(box.score), box.x, box.y, box.width,
                    box.height);
      line += entry;
    }
    std::printf("%s]}\n", line.c_str());
  }
  munmap(mapped, bytes);
  close(fd);
  return 0;
}
