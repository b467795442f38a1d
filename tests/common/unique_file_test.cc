// The C stream owner closes the stream, and with it the descriptor under it, when it goes.
#include "common/unique_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

namespace velkor {
namespace {

TEST(UniqueFileTest, ClosesTheStreamAndItsDescriptorWhenResetOrDestroyed) {
  for (const bool by_reset : {true, false}) {
    const int fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    {
      UniqueFile file(fdopen(fd, "w"));
      ASSERT_NE(file, nullptr);
      ASSERT_GT(std::fputs("x", file.get()), -1);
      if (by_reset) file.reset();
    }
    EXPECT_EQ(fcntl(fd, F_GETFD), -1)
        << (by_reset ? "reset" : "destruction") << " left the descriptor open";
  }
}

}  // namespace
}  // namespace velkor
