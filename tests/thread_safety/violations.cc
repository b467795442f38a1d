// What scripts/thread-safety must refuse: each VIOLATION compiles alone and must stop the build,
// so that the analysis cannot quietly stop checking (a flag dropped, a check that needs another
// flag). Not part of any target.
#include "common/thread_annotations.h"

namespace {

struct Guarded {
  velkor::Mutex first ACQUIRED_BEFORE(second);
  velkor::Mutex second;
  int by_first GUARDED_BY(first) = 0;
  int by_second GUARDED_BY(second) = 0;
  velkor::ThreadRole owner;
  int by_owner GUARDED_BY(owner) = 0;
  velkor::ThreadChecker main_thread;
  int by_main_thread GUARDED_BY(main_thread) = 0;

  void NeedsFirst() REQUIRES(first) { ++by_first; }

  void Violation() {
#if VIOLATION == 1  // a guarded field without its mutex
    ++by_first;
#elif VIOLATION == 2  // a call without the lock it requires
    NeedsFirst();
#elif VIOLATION == 3  // locks against their order
    velkor::MutexLock later(second);
    velkor::MutexLock earlier(first);
    by_first = by_second;
#elif VIOLATION == 4  // a field of a role used without claiming it
    ++by_owner;
#elif VIOLATION == 5  // a field of one thread used where nothing says the code runs there
    ++by_main_thread;
#else
    DCHECK_RUN_ON(&main_thread);
    ++by_main_thread;
#endif
  }
};

}  // namespace

int main() {
  Guarded guarded;
  guarded.Violation();
}
