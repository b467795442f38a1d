// SnapshotStore keeps one JPEG picture per track, of the moment the track was confirmed or its
// best score last rose: the newest `keep` tracks' pictures, the oldest dropped. With a directory
// each picture is also written there as <id>.jpg, and the file of a dropped picture is removed,
// so that the directory holds at most `keep` of this run's files; files it did not write are
// never touched.
//
// Threads: Put comes from the detection worker, Find and the counters from any thread (the HTTP
// threads); mutex_ guards the pictures. Put writes the file outside the lock. Pictures are handed
// out by reference count, so a reader never holds the lock while it sends one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/thread_annotations.h"

namespace velkor {

using JpegBytes = std::vector<uint8_t>;

class SnapshotStore {
 public:
  // The number of pictures kept: a 1080p picture is 100 to 300 kB, so the most a store may
  // keep stays within about 300 MB.
  static constexpr int kDefaultKeep = 100;
  static constexpr int kMinKeep = 1;
  static constexpr int kMaxKeep = 1000;

  // `keep` in [kMinKeep, kMaxKeep]; `dir` empty for none, else a writable directory
  // (CheckDirectory).
  SnapshotStore(int keep, std::string dir);
  SnapshotStore(const SnapshotStore&) = delete;
  SnapshotStore& operator=(const SnapshotStore&) = delete;

  // A directory the pictures can be written to: it exists, is a directory and this process may
  // create files in it. False with `error` saying which it is not.
  static bool CheckDirectory(const std::string& dir, std::string* error);

  // The picture of track `id`, replacing the one it had; it becomes the newest. With a directory
  // the file is written (through a temporary name, so that a reader never sees half a picture)
  // and the files of the pictures dropped are removed. False when the file could not be written
  // (logged, thinned); the picture is kept in memory all the same.
  bool Put(uint64_t id, std::shared_ptr<const JpegBytes> jpeg);
  // The picture of track `id`, or null.
  std::shared_ptr<const JpegBytes> Find(uint64_t id) const;
  bool Has(uint64_t id) const { return Find(id) != nullptr; }

  size_t size() const;
  // The bytes of every picture held.
  size_t bytes() const;
  int keep() const { return keep_; }
  const std::string& dir() const { return dir_; }
  // The file of track `id` in the directory.
  std::string PathOf(uint64_t id) const;

 private:
  struct Entry {
    std::shared_ptr<const JpegBytes> jpeg;
    std::list<uint64_t>::iterator age;  // its place in order_
  };
  bool WriteFile(uint64_t id, const JpegBytes& jpeg);

  const int keep_;
  const std::string dir_;
  uint64_t write_failures_ = 0;  // the detection worker only

  mutable Mutex mutex_;
  std::map<uint64_t, Entry> entries_ GUARDED_BY(mutex_);
  std::list<uint64_t> order_ GUARDED_BY(mutex_);  // ids, oldest first
  size_t bytes_ GUARDED_BY(mutex_) = 0;
};

}  // namespace velkor
