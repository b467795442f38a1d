#include "common/stop_request.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>

namespace velkor {
namespace {

// The first SIGINT/SIGTERM only requests the stop; the process goes on to stop cleanly.
TEST(StopRequestDeathTest, FirstSignalRequestsTheStopAndTheSecondEndsAtOnce) {
  for (const int signal_number : {SIGINT, SIGTERM}) {
    EXPECT_EXIT(
        {
          ClearStopRequest();
          InstallStopSignalHandlers();
          raise(signal_number);
          if (!StopRequested()) std::_Exit(3);
          raise(signal_number);  // does not return
          std::_Exit(4);
        },
        ::testing::KilledBySignal(signal_number), "")
        << signal_number;
  }
}

TEST(StopRequest, RequestAndClear) {
  ClearStopRequest();
  EXPECT_FALSE(StopRequested());
  RequestStop();
  EXPECT_TRUE(StopRequested());
  ClearStopRequest();
  EXPECT_FALSE(StopRequested());
}

}  // namespace
}  // namespace velkor
