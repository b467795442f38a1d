// Test control of the media-server stand-in (see mk_test_control.h).

#include "platform/mediakit/mk_test_control.h"

#include <algorithm>
#include <cstring>

#include "platform/mediakit/mediakit_internal.h"

using namespace mediakit;

extern "C" {

// The fault is a flag, not a counter, so arming it twice before the next start still fails only
// one.
void mk_test_fail_next_server_start(void) {
  velkor::MutexLock lock(g_state.mutex);
  g_state.fail_server_start = true;
}

void mk_test_fail_next_media_create(void) {
  velkor::MutexLock lock(g_state.mutex);
  g_state.fail_media_create = true;
}

void mk_test_fail_next_init_video(void) {
  velkor::MutexLock lock(g_state.mutex);
  g_state.fail_init_video = true;
}

// A negative count becomes 0, and a new count replaces what is left instead of adding to it: 3
// followed by 2 leaves 2.
void mk_test_fail_input_h264(int count) { g_fail_input_h264.store(count > 0 ? count : 0); }

void mk_test_reset(void) {
  {
    // Only the three flags need the lock; the rest are atomics stored one by one, so calls running
    // meanwhile may see a half-done reset.
    velkor::MutexLock lock(g_state.mutex);
    g_state.fail_server_start = false;
    g_state.fail_media_create = false;
    g_state.fail_init_video = false;
  }
  g_fail_input_h264.store(0);
  for (auto& count : g_calls) count.store(0);
  g_gop_cache_enabled.store(true);
  g_feed_queue_limit.store(kMaxFeedQueueBytes);
}

uint64_t mk_test_call_count(const char* function) {
  if (function == nullptr) return 0;
  for (int i = 0; i < kCallCount; ++i) {
    // An unknown or misspelled name ends at 0, just like a function that was never called.
    if (std::strcmp(function, kCallNames[i]) == 0) return g_calls[i].load();
  }
  return 0;
}

uint16_t mk_test_server_port(void) {
  velkor::MutexLock lock(g_state.mutex);
  return g_state.server ? g_state.server->port : 0;
}

int mk_test_media_count(void) {
  velkor::MutexLock lock(g_state.mutex);
  // Released media still draining are kept in a separate list and not counted.
  return static_cast<int>(g_state.medias.size());
}

int mk_test_client_count(const char* app, const char* stream) {
  // The shared pointer keeps the state alive even if the media is released before its mutex is
  // taken.
  std::shared_ptr<MediaState> state = FindLiveMedia(app, stream);
  if (!state) return -1;
  velkor::MutexLock lock(state->mutex);
  // Connected clients whose pipeline is not yet PLAYING are left out, so 0 can mean clients still
  // joining.
  return static_cast<int>(std::count_if(state->feeds.begin(), state->feeds.end(),
                                        [](const std::unique_ptr<Feed>& f) { return f->playing; }));
}

int64_t mk_test_dropped_units(const char* app, const char* stream) {
  std::shared_ptr<MediaState> state = FindLiveMedia(app, stream);
  if (!state) return -1;
  velkor::MutexLock lock(state->mutex);
  return state->dropped_units;
}

void mk_test_set_gop_cache(int enabled) { g_gop_cache_enabled.store(enabled != 0); }

void mk_test_set_client_queue_limit(uint64_t bytes) {
  g_feed_queue_limit.store(bytes == 0 ? kMaxFeedQueueBytes : bytes);
}

}  // extern "C"
