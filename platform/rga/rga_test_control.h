// Fault injection and counters of the 2D-engine stand-in, for tests only. Production code never
// includes this header. All functions are thread-safe.
#pragma once

#include <im2d.h>

struct RgaTestStats {
  int imports = 0;          // successful importbuffer_* calls
  int releases = 0;         // successful releasebuffer_handle calls
  int live_handles = 0;     // imported and not yet released
  int improcess_calls = 0;  // calls that reached the operation (after injected failures too)
  int imcopy_calls = 0;
  int imresize_calls = 0;
  int mapped_buffers = 0;  // descriptor mappings held, in use or kept idle for re-import
};

// The next `count` importbuffer_fd/importbuffer_virtualaddr calls return 0.
void RgaTestFailNextImports(int count = 1);
// The next `count` improcess/imcopy/imresize calls return `status` without touching pixels.
void RgaTestFailNextOperations(IM_STATUS status = IM_STATUS_FAILED, int count = 1);
// Operation counters since the last reset; live_handles is never reset.
RgaTestStats RgaTestGetStats();
// Clears the counters and any pending injected failure.
void RgaTestReset();
