/*
 * Holds JPEG pictures in a map by track id and, given a directory, mirrors them to files there.
 * Put writes the file first without the lock, then changes entries_, order_ and bytes_ together
 * under mutex_, and last removes the files of the ids it pushed out. Each id stands once in
 * order_, and its Entry carries the iterator to that place. A picture dropped while a reader still
 * holds it from Find lives until that reader lets go.
 */
#include "events/snapshot_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "common/logger.h"
#include "common/unique_fd.h"

namespace velkor {

SnapshotStore::SnapshotStore(int keep, std::string dir) : keep_(keep), dir_(std::move(dir)) {}

bool SnapshotStore::CheckDirectory(const std::string& dir, std::string* error) {
  struct stat info {};
  if (stat(dir.c_str(), &info) != 0) {
    *error = "--snapshot-dir " + dir + ": " + std::strerror(errno);
    return false;
  }
  if (!S_ISDIR(info.st_mode)) {
    *error = "--snapshot-dir " + dir + " is not a directory";
    return false;
  }
  // A file made and removed, rather than the permission bits: a read-only mount refuses root too.
  const std::string probe = dir + "/.tesmora-write-check-" + std::to_string(getpid());
  // O_EXCL refuses an existing name, so the unlink below can only hit the file made here.
  UniqueFd fd(open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd.valid()) {
    *error = "--snapshot-dir " + dir + " is not writable: " + std::strerror(errno);
    return false;
  }
  unlink(probe.c_str());
  return true;
}

std::string SnapshotStore::PathOf(uint64_t id) const {
  return dir_ + "/" + std::to_string(id) + ".jpg";
}

bool SnapshotStore::Put(uint64_t id, std::shared_ptr<const JpegBytes> jpeg) {
  if (!jpeg) return false;
  // Without a directory this counts as written, so false means a null picture or a failed file.
  const bool written = dir_.empty() || WriteFile(id, *jpeg);
  std::vector<uint64_t> dropped;
  {
    MutexLock lock(mutex_);
    auto found = entries_.find(id);
    if (found != entries_.end()) {
      // With keep_ 2 and order 5, 6, another picture for 5 gives 6, 5 and drops nothing; one for 7
      // then drops 6.
      bytes_ -= found->second.jpeg->size();
      order_.erase(found->second.age);
      entries_.erase(found);
    }
    bytes_ += jpeg->size();
    order_.push_back(id);
    // The size was read above because this move empties jpeg. The id must already be at the back
    // for std::prev to find its place.
    entries_[id] = Entry{std::move(jpeg), std::prev(order_.end())};
    // With keep_ at least 1 the entry just added, at the back, survives.
    while (order_.size() > static_cast<size_t>(keep_)) {
      const uint64_t oldest = order_.front();
      order_.pop_front();
      auto entry = entries_.find(oldest);
      bytes_ -= entry->second.jpeg->size();
      entries_.erase(entry);
      dropped.push_back(oldest);
    }
  }
  // Only ids this store wrote are dropped, so only this run's files are removed.
  if (!dir_.empty()) {
    for (uint64_t old : dropped) std::remove(PathOf(old).c_str());
  }
  return written;
}

bool SnapshotStore::WriteFile(uint64_t id, const JpegBytes& jpeg) {
  const std::string path = PathOf(id);
  // The temporary file sits in the same directory because rename cannot cross file systems.
  const std::string temporary = dir_ + "/." + std::to_string(id) + ".jpg.tmp";
  bool ok = false;
  {
    UniqueFd fd(open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (fd.valid()) {
      size_t done = 0;
      // write may take fewer bytes than asked, so the loop goes on from done.
      while (done < jpeg.size()) {
        const ssize_t n = write(fd.get(), jpeg.data() + done, jpeg.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
      }
      ok = done == jpeg.size();
    }
  }
  const int saved_errno = errno;
  if (ok) ok = std::rename(temporary.c_str(), path.c_str()) == 0;
  if (!ok) {
    const std::string reason = std::strerror(errno != 0 ? errno : saved_errno);
    std::remove(temporary.c_str());
    if (LogThinned(++write_failures_, 3, 100)) {
      LogMessage(Logger::kWarn, "EVENTS") << "cannot write snapshot " << path << ": " << reason
                                          << " [" << write_failures_ << " so far]\n";
    }
  }
  return ok;
}

std::shared_ptr<const JpegBytes> SnapshotStore::Find(uint64_t id) const {
  MutexLock lock(mutex_);
  auto found = entries_.find(id);
  return found == entries_.end() ? nullptr : found->second.jpeg;
}

size_t SnapshotStore::size() const {
  MutexLock lock(mutex_);
  return entries_.size();
}

size_t SnapshotStore::bytes() const {
  MutexLock lock(mutex_);
  return bytes_;
}

}  // namespace velkor
