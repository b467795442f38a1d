// LibavDemuxBackend: RtspSource's packets demuxed in process by the FFmpeg libraries (loaded at
// run time, libav_api.h), for RTSP cameras. Packets of the best video stream are handed on as
// the demuxer delivers them, without a bitstream filter and without copying the payload: each
// CompressedPacket holds its own reference to the demuxer's packet.
//
// Lifecycle: Start (an open input) -> Read ... -> destroy (closes the input). The options favour
// latency: no input buffering, low-delay flags, no reordering queue, zero demux delay, a
// 102400-byte socket buffer. A blocking library call ends at the socket timeout, at the open's
// deadline and at once on a stop request.
// Threading: the source's thread only; the library table's creation is thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "source/libav_api.h"
#include "source/packet_backend.h"
#include "source/stream_probe.h"

namespace velkor {

struct LibavDemuxState;
struct LibavDemuxStateDeleter {
  void operator()(LibavDemuxState* state) const;
};

struct LibavDemuxOptions {
  std::string location;           // the effective location (a URL may carry credentials)
  bool local_file = false;        // only changes the end-of-input text
  int64_t socket_timeout_us = 0;  // each blocking call; 0: none
  int64_t deadline_ms = 0;        // the whole open ends by then (velkor::MonotonicMs); 0: none
};

class LibavDemuxBackend : public PacketBackend {
 public:
  // Opens the location with TCP transport, then, when that fails, with the library's default.
  // Null when the libraries cannot be loaded (their loading error in `error`) or both opens
  // fail (`error` = first reason + " | fallback_open: " + second reason).
  static std::unique_ptr<LibavDemuxBackend> Start(const LibavDemuxOptions& options,
                                                  std::string* error);
  ~LibavDemuxBackend() override;

  Kind kind() const override { return kLibav; }
  // The next packet of the selected stream; packets of other streams and empty ones are skipped.
  bool Read(CompressedPacket* packet) override;
  const std::string& LastError() const override { return last_error_; }

 private:
  using StatePtr = std::unique_ptr<LibavDemuxState, LibavDemuxStateDeleter>;
  LibavDemuxBackend(const LibavDemuxOptions& options, StatePtr state);

  LibavDemuxOptions options_;
  StatePtr state_;  // never null
  std::string last_error_;
};

// Codec, size, pixel format and frame rate of the best video stream, learnt in process (TCP
// transport first, then the default) so that a URL carrying credentials never appears on a
// command line. False with the reason in `detail`.
bool ProbeWithLibav(const ProbeRequest& request, StreamInfo* info, std::string* detail);

}  // namespace velkor
