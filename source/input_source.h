// The abstract input of tesmora. The application owns exactly one source through a
// std::unique_ptr<IInputSource> and destroys it through this class.
//
// Lifecycle: construct (no I/O) -> Open -> ReadPacket repeatedly (packet sources only) -> Close
// -> destroy. Close is safe in any state. All calls come from the application's packet-loop
// thread; implementations need no locking of their own.
#pragma once

#include <cstdint>
#include <string>

#include "common/media_types.h"

namespace velkor {

class IInputSource {
 public:
  virtual ~IInputSource() = default;

  // Constant, zero-terminated class label ("RtspSource", "LocalVideoSource", ...).
  virtual const char* Name() const = 0;
  // True when the source is ready; on false LastError() says why.
  virtual bool Open() = 0;
  virtual void Close() = 0;
  virtual SourceDescriptor Describe() const = 0;
  // Text of the most recent failure of Open or ReadPacket.
  virtual std::string LastError() const = 0;

  // A source that returns false here is never asked for packets.
  virtual bool SupportsPacketRead() const { return false; }
  // True when `packet` holds one compressed packet. The default leaves `packet` untouched.
  virtual bool ReadPacket(CompressedPacket* packet) {
    (void)packet;
    return false;
  }
  virtual brannik::InputCodec OutputCodec() const { return brannik::InputCodec::kMjpeg; }
  // Picture size in pixels; below 1 means unknown (the caller then uses the configured size).
  virtual int OutputWidth() const { return 0; }
  virtual int OutputHeight() const { return 0; }
  // Frames per second of the input as probed, 0 when unknown.
  virtual double OutputFrameRate() const { return 0.0; }
  // Reconnects after the input dropped (not the restarts of a file at its end) so far; any
  // thread.
  virtual uint64_t Reconnects() const { return 0; }
  // Makes a read that waits for the input (a reconnect pause or attempt) give up soon; any
  // thread. The source reads nothing after it.
  virtual void Interrupt() {}
};

// What a source says about its input, as of one moment.
struct InputSnapshot {
  brannik::InputCodec codec = brannik::InputCodec::kH264;
  int width = 0;  // below 1: unknown
  int height = 0;
  double fps = 0.0;  // 0: unknown
  uint64_t reconnects = 0;
};

inline InputSnapshot SnapshotOf(const IInputSource& source) {
  InputSnapshot snapshot;
  snapshot.codec = source.OutputCodec();
  snapshot.width = source.OutputWidth();
  snapshot.height = source.OutputHeight();
  snapshot.fps = source.OutputFrameRate();
  snapshot.reconnects = source.Reconnects();
  return snapshot;
}

}  // namespace velkor
