// Fault injection and counters of the NPU-runtime stand-in, for tests only. Production code never
// includes this header. All functions are thread-safe.
#pragma once

#include <cstdint>

#include <rknn_api.h>

enum class RknnCall {
  kInit,
  kQuery,
  kInputsSet,
  kRun,
  kOutputsGet,
  kOutputsRelease,
  kDestroy,
};

struct RknnTestStats {
  int live_contexts = 0;     // created and not yet destroyed; never reset
  int inits = 0;             // successful rknn_init calls
  int destroys = 0;          // successful rknn_destroy calls
  int runs = 0;              // successful rknn_run calls
  int outputs_gets = 0;      // successful rknn_outputs_get calls
  int outputs_releases = 0;  // successful rknn_outputs_release calls
};

// The next `count` calls of `call` return `result` (negative, or any value for kQuery) without
// doing anything else. For kQuery, `query_cmd` >= 0 limits the fault to that query code; calls
// with other codes pass and do not use up the count.
void RknnTestFailNext(RknnCall call, int result = RKNN_ERR_FAIL, int count = 1, int query_cmd = -1);
// RKNN_QUERY_PERF_RUN reports `run_duration_us` instead of the measured time until reset.
void RknnTestOverrideRunDuration(int64_t run_duration_us);
// RKNN_QUERY_INPUT_ATTR reports `channels` instead of 3 (a model the engine cannot feed) until
// reset; 0 restores the model's own value.
void RknnTestPresentInputChannels(int channels);
RknnTestStats RknnTestGetStats();
// Threads OpenCV's pool gives one forward pass (for benchmark reports).
int RknnTestForwardThreads();
// Clears the counters (except live_contexts), the pending faults and the overrides.
void RknnTestReset();
