// PacketBackend: where RtspSource gets its compressed packets from once a backend has started.
// A backend that exists is running: it is started by its own factory function and stopped by
// destroying it. The source decides when to start, restart or give up; a backend only reads.
//
// Threading: the source's thread only.
#pragma once

#include <string>

#include "common/media_types.h"

namespace velkor {

class PacketBackend {
 public:
  // Values of RtspSource::backend(): which backend delivers the packets.
  enum Kind : int { kLibav = 1, kPipe = 2 };

  virtual ~PacketBackend() = default;

  virtual Kind kind() const = 0;
  // Fills `packet` with the next packet: payload, size, holder, end_of_stream false and pts_ms
  // the monotonic clock when the read finished. False at the end of the input or on an error,
  // with the text in LastError(); packet fields other than these are left to the caller.
  virtual bool Read(CompressedPacket* packet) = 0;
  virtual const std::string& LastError() const = 0;
};

}  // namespace velkor
