#include "source/mjpeg_splitter.h"

#include <algorithm>
#include <cstring>

namespace velkor {

namespace {

constexpr size_t kNotFound = static_cast<size_t>(-1);

// Index of the first `first second` byte pair at or after `from`, or npos.
size_t FindMarker(const std::vector<uint8_t>& bytes, size_t from, uint8_t second) {
  size_t i = from;
  while (i + 1 < bytes.size()) {
    const void* hit = std::memchr(bytes.data() + i, 0xFF, bytes.size() - 1 - i);
    if (hit == nullptr) return kNotFound;
    i = static_cast<size_t>(static_cast<const uint8_t*>(hit) - bytes.data());
    if (bytes[i + 1] == second) return i;
    ++i;
  }
  return kNotFound;
}

}  // namespace

MjpegSplitter::MjpegSplitter(size_t max_picture_bytes)
    : max_picture_bytes_(std::max<size_t>(max_picture_bytes, 4)) {}

bool MjpegSplitter::NextPicture(std::vector<uint8_t>* picture) {
  const size_t start = FindMarker(buffer_, 0, 0xD8);
  if (start == kNotFound) return false;
  const size_t end = FindMarker(buffer_, start + 2, 0xD9);
  if (end == kNotFound) return false;
  std::vector<uint8_t> out(buffer_.begin() + static_cast<std::ptrdiff_t>(start),
                           buffer_.begin() + static_cast<std::ptrdiff_t>(end + 2));
  picture->swap(out);
  buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(end + 2));
  return true;
}

void MjpegSplitter::Append(const uint8_t* data, size_t size) {
  if (size == 0) return;
  buffer_.insert(buffer_.end(), data, data + size);
  EnforceBound();
}

void MjpegSplitter::Clear() { buffer_.clear(); }

void MjpegSplitter::DropFront(size_t count) {
  buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(count));
  dropped_bytes_ += count;
}

void MjpegSplitter::EnforceBound() {
  while (true) {
    size_t start = FindMarker(buffer_, 0, 0xD8);
    if (start == kNotFound) {
      // No picture has begun: keep only a trailing 0xFF, which may be half of a start marker.
      const size_t keep = (!buffer_.empty() && buffer_.back() == 0xFF) ? 1 : 0;
      if (buffer_.size() > keep) DropFront(buffer_.size() - keep);
      return;
    }
    if (start > 0) DropFront(start);
    // A complete picture is waiting; NextPicture hands it out, whatever its neighbours hold.
    if (FindMarker(buffer_, 2, 0xD9) != kNotFound) return;
    if (buffer_.size() <= max_picture_bytes_) return;
    // The open picture is over the bound: drop it up to the next start marker, if any.
    ++dropped_pictures_;
    const size_t next = FindMarker(buffer_, 2, 0xD8);
    if (next != kNotFound) {
      DropFront(next);
      continue;
    }
    DropFront(buffer_.size() - (buffer_.back() == 0xFF ? 1 : 0));
    return;
  }
}

}  // namespace velkor
