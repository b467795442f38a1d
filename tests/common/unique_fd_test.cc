// The descriptor owner: it closes what it owns exactly once, hands ownership over on move and
// release, and leaks nothing. Descriptors are checked with fcntl and /proc/self/fd, not trusted.
#include "common/unique_fd.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace velkor {
namespace {

// F_GETFD only reads the descriptor's flags, so asking does not disturb it; it fails when the
// number is not open.
bool IsOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

// The count includes "." and ".." and the descriptor that opendir itself uses. Those extras are
// the same in each call, so only the difference between two counts has a meaning. -1 says the
// folder could not be opened.
int OpenDescriptors() {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  int count = 0;
  while (readdir(dir) != nullptr) ++count;
  closedir(dir);
  return count;
}

int OpenNull() { return open("/dev/null", O_RDONLY | O_CLOEXEC); }

TEST(UniqueFdTest, ClosesOnceSoThatALaterDescriptorWithTheSameNumberSurvives) {
  const int fd = OpenNull();
  ASSERT_GE(fd, 0);
  int reused = -1;
  {
    UniqueFd owner(fd);
    owner.reset();
    EXPECT_FALSE(IsOpen(fd)) << "reset must close the descriptor";
    EXPECT_FALSE(owner.valid());
    // The lowest free number is handed out again: the owner must not close it a second time.
    reused = OpenNull();
    // The test proves something only if the number really was reused; with another number, a
    // second close by the owner would go unnoticed.
    ASSERT_EQ(reused, fd);
  }
  EXPECT_TRUE(IsOpen(reused)) << "the destroyed owner closed a descriptor it no longer owned";
  close(reused);
}

TEST(UniqueFdTest, DestructorAndResetCloseWhatIsOwned) {
  const int first = OpenNull();
  const int second = OpenNull();
  ASSERT_GE(first, 0);
  ASSERT_GE(second, 0);
  {
    UniqueFd owner(first);
    owner.reset(second);
    EXPECT_FALSE(IsOpen(first)) << "reset to another descriptor must close the old one";
    // Closing the old descriptor without comparing first would close the one being kept and leave
    // the owner with a dead number.
    owner.reset(second);
    EXPECT_TRUE(IsOpen(second)) << "reset to the descriptor already owned must keep it";
    EXPECT_EQ(owner.get(), second);
  }
  EXPECT_FALSE(IsOpen(second)) << "the destructor must close the descriptor";
}

TEST(UniqueFdTest, MoveHandsOwnershipOverAndLeavesTheSourceEmpty) {
  const int fd = OpenNull();
  const int other = OpenNull();
  ASSERT_GE(fd, 0);
  ASSERT_GE(other, 0);
  UniqueFd source(fd);
  UniqueFd constructed(std::move(source));
  // Reading the source after the move is intended: the class promises -1 there, which keeps two
  // owners from closing the same number.
  EXPECT_EQ(source.get(), -1);
  EXPECT_EQ(constructed.get(), fd);

  UniqueFd assigned(other);
  // The target already owns other, so this covers replacing a descriptor as well as taking one
  // over.
  assigned = std::move(constructed);
  EXPECT_EQ(constructed.get(), -1);
  EXPECT_EQ(assigned.get(), fd);
  EXPECT_FALSE(IsOpen(other)) << "move assignment must close the descriptor it replaces";
  EXPECT_TRUE(IsOpen(fd));

  // Through the reference, the assignment below moves the object onto itself. Closing or clearing
  // the target before taking the source's value would lose the descriptor.
  UniqueFd& alias = assigned;
  assigned = std::move(alias);
  EXPECT_EQ(assigned.get(), fd) << "self-move must keep the descriptor";
  EXPECT_TRUE(IsOpen(fd));
}

TEST(UniqueFdTest, ReleaseGivesUpOwnership) {
  const int fd = OpenNull();
  ASSERT_GE(fd, 0);
  int released = -1;
  {
    UniqueFd owner(fd);
    released = owner.release();
    EXPECT_FALSE(owner.valid());
  }
  EXPECT_EQ(released, fd);
  EXPECT_TRUE(IsOpen(fd)) << "a released descriptor belongs to the caller";
  // After release the owner's destructor does nothing, so the test has to close the descriptor
  // itself.
  close(fd);
}

TEST(UniqueFdTest, KeepsErrnoAcrossTheClose) {
  UniqueFd owner(OpenNull());
  ASSERT_TRUE(owner.valid());
  // A recognisable value that a successful close does not set, so any change comes from the reset.
  errno = ENOSPC;
  owner.reset();
  EXPECT_EQ(errno, ENOSPC);
  // A descriptor that is no longer open: close fails with EBADF, which must not show either.
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  close(pipe_fds[1]);
  // Takes a number that was closed one line earlier. Nothing may be opened between here and the
  // reset, or the number could be reused and the close would succeed.
  UniqueFd stale(pipe_fds[1]);
  close(pipe_fds[0]);
  errno = ENOSPC;
  stale.reset();
  EXPECT_EQ(errno, ENOSPC);
}

TEST(UniqueFdTest, LeavesNoDescriptorOpenAfterMovesResetsAndDestruction) {
  const int before = OpenDescriptors();
  ASSERT_GT(before, 0);
  // A round opens four descriptors. The first of b is closed by the move assignment, the first of
  // a travels through b to c and is closed by c.reset, and the last two go at the end of the
  // round. A leak of one per round would raise the count by 50.
  for (int i = 0; i < 50; ++i) {
    UniqueFd a(OpenNull());
    UniqueFd b(OpenNull());
    b = std::move(a);
    UniqueFd c(std::move(b));
    c.reset(OpenNull());
    a.reset(OpenNull());
  }
  EXPECT_EQ(OpenDescriptors(), before);
}

}  // namespace
}  // namespace velkor
