// The store of event pictures: its bound (count and bytes), which picture goes first, and the
// directory it mirrors itself into, which must never hold more than its bound nor lose a file
// it did not write.
#include "events/snapshot_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/process.h"

namespace velkor {
namespace {

using testing_support::ListDir;
using testing_support::ReadBytes;
using testing_support::TempDir;
using testing_support::WriteFile;

// A picture of `size` bytes whose bytes say which track and which take it is.
std::shared_ptr<const JpegBytes> Picture(uint64_t id, size_t size = 64, uint8_t take = 0) {
  // Parentheses choose the constructor that fills `size` bytes with one value, here the low byte
  // of the id. Byte 0 is then overwritten with `take`, so `size` must be at least 1, and from
  // index 1 on the bytes tell the track. Ids above 255 wrap, so byte checks are only meaningful
  // for small ids.
  auto bytes = std::make_shared<JpegBytes>(size, static_cast<uint8_t>(id));
  (*bytes)[0] = take;
  return bytes;
}

TEST(SnapshotStoreTest, KeepsTheNewestAndDropsTheOldestFirst) {
  SnapshotStore store(3, "");
  // Five pictures go into a store for three: 4 pushes out 1 and 5 pushes out 2, which leaves 3, 4
  // and 5.
  for (uint64_t id = 1; id <= 5; ++id) ASSERT_TRUE(store.Put(id, Picture(id)));
  EXPECT_EQ(store.size(), 3u);
  EXPECT_FALSE(store.Has(1));
  EXPECT_FALSE(store.Has(2));
  for (uint64_t id = 3; id <= 5; ++id) {
    ASSERT_TRUE(store.Has(id)) << "track " << id;
    // Index 1 is read because index 0 holds the take, not the id.
    EXPECT_EQ((*store.Find(id))[1], id) << "track " << id << " shows another track's picture";
  }
}

TEST(SnapshotStoreTest, ANewerPictureOfATrackReplacesItsOldOneAndMakesItTheNewest) {
  SnapshotStore store(3, "");
  store.Put(1, Picture(1, 64, 0));
  store.Put(2, Picture(2));
  store.Put(3, Picture(3));
  // From oldest to newest the order is now 2, 3, 1, so the Put of track 4 below must drop 2 rather
  // than 1.
  store.Put(1, Picture(1, 100, 7));  // a better score: track 1 is now the newest
  EXPECT_EQ(store.size(), 3u);
  EXPECT_EQ(store.bytes(), 64u + 64u + 100u) << "the replaced picture is still counted";
  EXPECT_EQ((*store.Find(1))[0], 7) << "the old picture of track 1 is served";
  store.Put(4, Picture(4));
  EXPECT_TRUE(store.Has(1)) << "a replaced picture kept its old age";
  EXPECT_FALSE(store.Has(2));
}

TEST(SnapshotStoreTest, AThousandPicturesStayWithinTheBoundInCountAndBytes) {
  constexpr size_t kSize = 200 * 1024;  // a large 1080p JPEG
  SnapshotStore store(SnapshotStore::kDefaultKeep, "");
  // A weak pointer watches the first picture without keeping it alive. The loop's own pointer is
  // gone after its pass, so `expired` turns true only when the store has let go as well.
  std::weak_ptr<const JpegBytes> first;
  for (uint64_t id = 1; id <= 1000; ++id) {
    auto picture = Picture(id, kSize);
    if (id == 1) first = picture;
    store.Put(id, std::move(picture));
    // Checked after each Put, so a store that overshoots and trims later fails too.
    ASSERT_LE(store.size(), static_cast<size_t>(SnapshotStore::kDefaultKeep)) << "after " << id;
  }
  EXPECT_EQ(store.size(), static_cast<size_t>(SnapshotStore::kDefaultKeep));
  EXPECT_EQ(store.bytes(), SnapshotStore::kDefaultKeep * kSize);
  EXPECT_TRUE(first.expired()) << "a dropped picture is still held somewhere";
  EXPECT_TRUE(store.Has(1000));
  // Holds only while kDefaultKeep is at most 100, since 901 to 1000 are the newest hundred ids.
  // Raising the default beyond that means changing this id.
  EXPECT_FALSE(store.Has(900));
}

TEST(SnapshotStoreTest, TheDirectoryHoldsTheKeptPicturesAndNothingElseOfOurs) {
  TempDir dir;
  // The name starts like the file of track 1, which gets dropped below; a cleanup that matched
  // only the beginning of names would delete this file.
  ASSERT_TRUE(WriteFile(dir.File("1.jpg.keep"), "not ours"));
  ASSERT_TRUE(WriteFile(dir.File("notes.txt"), "not ours"));
  SnapshotStore store(2, dir.path());
  for (uint64_t id = 1; id <= 4; ++id) ASSERT_TRUE(store.Put(id, Picture(id)));
  // Replacing a kept picture adds no track, so 3 must stay although the store is full. Size 80 and
  // take 9 tell the new file from the old one.
  store.Put(4, Picture(4, 80, 9));
  EXPECT_EQ(ListDir(dir.path()),
            (std::vector<std::string>{"1.jpg.keep", "3.jpg", "4.jpg", "notes.txt"}));
  const std::vector<uint8_t> four = ReadBytes(dir.File("4.jpg"));
  ASSERT_EQ(four.size(), 80u) << "the file is not the newest picture of track 4";
  EXPECT_EQ(four[0], 9);
  EXPECT_EQ(ReadBytes(dir.File("3.jpg")), *store.Find(3));
}

TEST(SnapshotStoreTest, AFileThatCannotBeWrittenIsReportedAndThePictureKept) {
  TempDir dir;
  SnapshotStore store(2, dir.File("gone"));  // the directory went away after the start
  // False reports the failed file, not a refused picture: the copy in memory can still be served.
  EXPECT_FALSE(store.Put(1, Picture(1)));
  EXPECT_TRUE(store.Has(1));
}

TEST(SnapshotStoreTest, DirectoryCheckRefusesWhatCannotHoldPictures) {
  TempDir dir;
  ASSERT_TRUE(WriteFile(dir.File("plain"), "x"));
  struct Case {
    std::string dir;
    bool ok;
    std::string says;
  };
  const std::vector<Case> cases = {
      {dir.path(), true, ""},
      {dir.File("missing"), false, "No such file or directory"},
      {dir.File("plain"), false, "is not a directory"},
  };
  for (const Case& c : cases) {
    std::string error;
    EXPECT_EQ(SnapshotStore::CheckDirectory(c.dir, &error), c.ok) << c.dir;
    EXPECT_NE(error.find(c.says), std::string::npos) << c.dir << ": " << error;
    if (!c.ok) {
      EXPECT_NE(error.find(c.dir), std::string::npos) << error;
    }
  }
}

TEST(SnapshotStoreTest, DirectoryCheckRefusesADirectoryWithoutWriteAccess) {
  if (geteuid() == 0) GTEST_SKIP() << "root may write into any directory";
  TempDir dir;
  // Mode 0500 lets the owner list and enter the directory but not create files in it, so the check
  // must test access and not mere existence.
  ASSERT_EQ(mkdir(dir.File("locked").c_str(), 0500), 0);
  std::string error;
  EXPECT_FALSE(SnapshotStore::CheckDirectory(dir.File("locked"), &error));
  EXPECT_NE(error.find("not writable"), std::string::npos) << error;
}

}  // namespace
}  // namespace velkor
