#include "codec/mpp_decoder.h"

#include <algorithm>
#include <string>

#include "codec/jpeg_header.h"
#include "codec/mpp_decoder_internal.h"
#include "common/clock.h"

namespace brannik {

using namespace decoder_internal;

MppDecoder::MppDecoder() : impl_(new Impl()) {}

MppDecoder::~MppDecoder() = default;

bool MppDecoder::Open(InputCodec codec, int fps, int width, int height, FrameCallback callback) {
  return impl_->Open(codec, fps, width, height, std::move(callback));
}

bool MppDecoder::Decode(const uint8_t* data, size_t size, bool eos, uint64_t pts_ms) {
  return impl_->Decode(data, size, eos, pts_ms);
}

void MppDecoder::Close() { impl_->Close(); }

void MppDecoder::Reset() { impl_->Reset(); }

uint64_t MppDecoder::broken_pictures_count() const { return impl_->broken_pictures; }

MppDecoder::Impl::~Impl() {
  // The context is torn down before the callback is dropped.
  Close();
  callback = nullptr;
}

::MppCodingType MppDecoder::Impl::ToMppCodingType(InputCodec codec) {
  return static_cast<::MppCodingType>(MppCodingType(codec));
}

const char* MppDecoder::Impl::CodecName() const { return InputCodecText(codec); }

bool MppDecoder::Impl::Open(InputCodec codec_in, int fps_in, int width_in, int height_in,
                            FrameCallback callback_in) {
  codec = codec_in;
  fps = fps_in;
  width = width_in;
  height = height_in;
  callback = std::move(callback_in);
  use_external_group = codec != InputCodec::kMjpeg;
  packet_count = 0;
  frame_count = 0;
  broken_pictures = 0;

  MPP_RET ret = mpp_create(&ctx, &mpi);
  if (ret != MPP_OK) {
    LogMessage(Logger::kError, "APP") << "mpp_create failed: " << ret << "\n";
    ctx = nullptr;
    mpi = nullptr;
    return false;
  }
  ret = mpp_init(ctx, MPP_CTX_DEC, ToMppCodingType(codec));
  if (ret != MPP_OK) {
    LogMessage(Logger::kError, "APP") << "mpp_init decoder failed: " << ret << "\n";
    Close();
    return false;
  }

  const uint32_t split_parse = use_external_group ? 1 : 0;
  MppDecCfg cfg = nullptr;
  ret = mpp_dec_cfg_init(&cfg);
  if (ret == MPP_OK) ret = mpi->control(ctx, MPP_DEC_GET_CFG, cfg);
  if (ret == MPP_OK) ret = mpp_dec_cfg_set_u32(cfg, "base:split_parse", split_parse);
  if (ret == MPP_OK) ret = mpi->control(ctx, MPP_DEC_SET_CFG, cfg);
  if (cfg != nullptr) mpp_dec_cfg_deinit(cfg);
  if (ret != MPP_OK) {
    LogMessage(Logger::kError, "APP") << "Failed to configure decoder: " << ret << "\n";
    Close();
    return false;
  }

  if (codec == InputCodec::kMjpeg && !SetupMjpegResources(0)) {
    Close();
    return false;
  }
  LogMessage(Logger::kInfo, "APP")
      << "MPP decoder initialized, codec=" << CodecName() << ", split_parse=" << split_parse
      << ", external_group=" << (use_external_group ? "on" : "off") << "\n";
  return true;
}

bool MppDecoder::Impl::CreateInputPacket(const uint8_t* data, size_t size, bool eos,
                                         uint64_t pts_ms, MppPacket* out) {
  *out = nullptr;
  MPP_RET ret;
  if (codec != InputCodec::kMjpeg) {
    ret = mpp_packet_init(out, const_cast<uint8_t*>(data), size);
    if (ret != MPP_OK) {
      LogMessage(Logger::kError, "APP") << "mpp_packet_init failed: " << ret << "\n";
      *out = nullptr;
      return false;
    }
    mpp_packet_set_pos(*out, const_cast<uint8_t*>(data));
    mpp_packet_set_length(*out, size);
    mpp_packet_set_pts(*out, static_cast<int64_t>(pts_ms));
    if (eos) mpp_packet_set_eos(*out);
    return true;
  }

  // The output buffer follows the picture, not the size asked of the camera: a driver may grant
  // another size, and a stream may change size. It grows and is then kept.
  size_t picture_bytes = 0;
  int picture_width = 0;
  int picture_height = 0;
  if (ReadJpegPictureSize(data, size, &picture_width, &picture_height) &&
      picture_width <= kMaxJpegSide && picture_height <= kMaxJpegSide) {
    picture_bytes = MjpegOutputBytes(picture_width, picture_height);
  }
  if (!SetupMjpegResources(picture_bytes)) return false;
  MppBuffer buffer = nullptr;
  ret = mpp_buffer_get(input_group, &buffer, size);
  if (ret != MPP_OK) {
    LogMessage(Logger::kError, "APP") << "mpp_buffer_get for MJPEG input failed: " << ret << "\n";
    return false;
  }
  ret = mpp_buffer_write(buffer, 0, data, size);
  if (ret != MPP_OK) {
    LogMessage(Logger::kError, "APP") << "mpp_buffer_write for MJPEG input failed: " << ret << "\n";
    mpp_buffer_put(buffer);
    return false;
  }
  ret = mpp_packet_init_with_buffer(out, buffer);
  mpp_buffer_put(buffer);  // the packet keeps its own reference
  if (ret != MPP_OK) {
    LogMessage(Logger::kError, "APP") << "mpp_packet_init_with_buffer failed: " << ret << "\n";
    *out = nullptr;
    return false;
  }
  mpp_packet_set_length(*out, size);
  mpp_packet_set_pts(*out, static_cast<int64_t>(pts_ms));
  if (eos) mpp_packet_set_eos(*out);
  MppMeta meta = mpp_packet_get_meta(*out);
  if (meta == nullptr) {
    LogMessage(Logger::kError, "APP") << "Failed to get MJPEG packet metadata\n";
    mpp_packet_deinit(out);
    return false;
  }
  ret = mpp_meta_set_frame(meta, KEY_OUTPUT_FRAME, mjpeg_frame);
  if (ret != MPP_OK) {
    LogMessage(Logger::kError, "APP")
        << "mpp_meta_set_frame(KEY_OUTPUT_FRAME) failed: " << ret << "\n";
    mpp_packet_deinit(out);
    return false;
  }
  return true;
}

bool MppDecoder::Impl::Decode(const uint8_t* data, size_t size, bool eos, uint64_t pts_ms) {
  if (ctx == nullptr || mpi == nullptr) return false;
  MppPacket created = nullptr;
  if (!CreateInputPacket(data, size, eos, pts_ms, &created)) return false;
  PacketPtr packet(created);
  const int64_t start_us = velkor::MonotonicUs();
  ++packet_count;
  const bool sampled = velkor::LogThinned(packet_count, 5, 30);  // packets 1-5, then every 30th
  if (sampled) {
    LogMessage(Logger::kInfo, "APP")
        << "MPP decode input packet #" << packet_count << " size=" << size << " pts_ms=" << pts_ms
        << " eos=" << (eos ? 1 : 0) << "\n";
  }
  if (codec == InputCodec::kMjpeg) return DecodeMjpeg(std::move(packet), pts_ms, start_us);
  if (sampled || eos) {
    Event(eos ? "C" : "A", "decode-entry", "[DEBUG] decode packet accepted by benchmark path",
          JsonData()
              .UNum("packet_count", packet_count)
              .UNum("size", size)
              .UNum("pts_ms", pts_ms)
              .Bool("eos", eos)
              .Str("codec", InputCodecLowerText(codec)));
  }
  return DecodeSplit(packet.get(), eos, pts_ms, sampled, start_us);
}

// A packet that could not be put is not followed by a drain. put_us is handed on so that each
// picture delivered for this packet can report it.
bool MppDecoder::Impl::DecodeSplit(MppPacket packet, bool eos, uint64_t pts_ms, bool sampled,
                                   int64_t start_us) {
  uint64_t put_us = 0;
  if (!PutPacket(packet, eos, sampled, &put_us)) return false;
  return DrainFrames(eos, pts_ms, sampled, put_us, start_us);
}

bool MppDecoder::Impl::PutPacket(MppPacket packet, bool eos, bool sampled, uint64_t* put_us) {
  for (int full_retries = 0;; ++full_retries) {
    const int64_t t0 = velkor::MonotonicUs();
    const MPP_RET ret = mpi->decode_put_packet(ctx, packet);
    *put_us += static_cast<uint64_t>(velkor::MonotonicUs() - t0);
    if (ret == MPP_OK) {
      if (sampled) {
        LogMessage(Logger::kInfo, "APP")
            << "MPP decode_put_packet accepted packet #" << packet_count << "\n";
      }
      if (sampled || eos) {
        Event("A", "decode-put-packet", "[DEBUG] decode_put_packet accepted",
              JsonData()
                  .UNum("packet_count", packet_count)
                  .UNum("decode_put_us", *put_us)
                  .Bool("eos", eos));
      }
      return true;
    }
    if (ret == MPP_ERR_BUFFER_FULL && full_retries < kMaxPutFullRetries) {
      LogMessage(Logger::kInfo, "APP")
          << "MPP decode_put_packet buffer full for packet #" << packet_count << ", retrying\n";
      if (sampled || eos) {
        Event("A", "decode-put-packet-full", "[DEBUG] decode_put_packet buffer full",
              JsonData()
                  .UNum("packet_count", packet_count)
                  .UNum("decode_put_us", *put_us)
                  .Bool("eos", eos));
      }
      velkor::SleepMs(kPollPauseMs);
      continue;
    }
    LogMessage(Logger::kError, "APP") << "decode_put_packet failed: " << ret << "\n";
    Event("A", "decode-put-packet-error", "[DEBUG] decode_put_packet failed",
          JsonData().UNum("packet_count", packet_count).Num("ret", ret).Bool("eos", eos));
    return false;
  }
}

// Takes frames until the decoder has nothing ready, reports end of stream or fails. Only a failed
// info change returns false.
bool MppDecoder::Impl::DrainFrames(bool eos, uint64_t pts_ms, bool sampled, uint64_t put_us,
                                   int64_t start_us) {
  // An ordinary packet ends after two empty replies in a row: the first raises empty to 1, the
  // second finds the limit reached. Pictures that finish later are picked up while draining a
  // following packet. At end of stream no packet follows, so up to 3000 empty replies are waited
  // out.
  const int max_empty = eos ? 3000 : 1;
  int empty = 0;
  int timeouts = 0;
  uint64_t wait_us = 0;
  bool got_frame = false;
  for (;;) {
    MppFrame taken = nullptr;
    const int64_t t0 = velkor::MonotonicUs();
    const MPP_RET ret = mpi->decode_get_frame(ctx, &taken);
    // Sums the time inside decode_get_frame without the pauses. It is not reset per frame, so a
    // second picture from the same packet also includes the wait for the first.
    wait_us += static_cast<uint64_t>(velkor::MonotonicUs() - t0);
    // Releases the frame at the end of each pass, after the callback has returned; this is why a
    // picture's descriptor is valid only during the callback.
    const FramePtr frame(taken);
    // Timeouts are counted apart from empty replies. After kMaxGetTimeouts in a row the next one
    // is handled as an error below; any other reply resets the count.
    if (ret == MPP_ERR_TIMEOUT && ++timeouts <= kMaxGetTimeouts) {
      velkor::SleepMs(kPollPauseMs);
      continue;
    }
    timeouts = 0;
    if (ret != MPP_OK) {
      LogMessage(Logger::kError, "APP") << "decode_get_frame failed: " << ret << "\n";
      Event("D", "decode-get-frame-error", "[DEBUG] decode_get_frame returned error",
            JsonData()
                .UNum("packet_count", packet_count)
                .Num("ret", ret)
                .Bool("drain_mode", eos)
                .UNum("decode_wait_us", wait_us));
      return true;  // the packet counts as consumed
    }
    if (!frame) {
      if (max_empty <= empty) break;
      ++empty;
      if (eos && velkor::LogThinned(static_cast<uint64_t>(empty), 1, 250)) {
        Event("C", "decode-drain-retry", "[DEBUG] decode drain retry without frame",
              JsonData()
                  .UNum("packet_count", packet_count)
                  .Num("empty_retry_count", empty)
                  .Num("max_empty_retry", max_empty)
                  .UNum("decode_wait_us", wait_us));
      }
      velkor::SleepMs(kPollPauseMs);
      continue;
    }
    // Such a frame carries new dimensions and no picture. The decoder holds back further output
    // until the change is acknowledged.
    if (mpp_frame_get_info_change(frame.get())) {
      if (!HandleInfoChange(frame.get())) return false;
      empty = 0;
      continue;
    }
    // An end-of-stream frame leaves at once, without the closing log and event after the loop.
    switch (OutputFrame(frame.get(), pts_ms, put_us, wait_us, start_us)) {
      case FrameOutcome::kEndOfStream:
        return true;
      case FrameOutcome::kPicture:
        got_frame = true;
        break;
      case FrameOutcome::kNoPicture:
        break;
    }
    // Any frame, even one without a picture, restarts the count, so the limit applies to
    // consecutive empty replies.
    empty = 0;
  }

  if (sampled || eos) {
    LogMessage message(Logger::kInfo, "APP");
    // The reply that ended the loop was not added to empty, hence the + 1: an ordinary packet
    // shows 2.
    message << "MPP decode_get_frame returned no frame for packet #" << packet_count << " after "
            << empty + 1 << " retries";
    if (eos) message << " while draining eos tail frames";
    message << "\n";
  }
  Event(eos ? "C" : "A", "decode-drain-stop", "[DEBUG] decode_get_frame stopped without frame",
        JsonData()
            .UNum("packet_count", packet_count)
            .Num("empty_retry_count", empty)
            .Num("max_empty_retry", max_empty)
            .Bool("drain_mode", eos)
            .UNum("decode_wait_us", wait_us)
            .Bool("got_output_frame", got_frame));
  return true;
}

MppDecoder::Impl::FrameOutcome MppDecoder::Impl::OutputFrame(MppFrame frame, uint64_t pts_ms,
                                                             uint64_t put_us, uint64_t wait_us,
                                                             int64_t start_us) {
  const uint32_t errinfo = mpp_frame_get_errinfo(frame);
  const uint32_t discard = mpp_frame_get_discard(frame);
  const bool frame_eos = mpp_frame_get_eos(frame) != 0;
  MppBuffer buffer = mpp_frame_get_buffer(frame);
  if (buffer == nullptr) {
    // A clean end-of-stream marker without a picture is no error; anything else is.
    if (!frame_eos || errinfo != 0 || discard != 0) {
      LogMessage(Logger::kError, "APP")
          << "MPP decoder returned frame with null buffer, errinfo=" << errinfo
          << " discard=" << discard << "\n";
    }
    // The drain is complete after an end-of-stream frame: nothing follows it.
    return frame_eos ? FrameOutcome::kEndOfStream : FrameOutcome::kNoPicture;
  }
  ++frame_count;
  const uint32_t w = mpp_frame_get_width(frame);
  const uint32_t h = mpp_frame_get_height(frame);
  if (velkor::LogThinned(frame_count, 5, 30) || frame_eos || errinfo != 0) {
    Event(errinfo == 0 ? "C" : "D", "frame-output", "[DEBUG] decode_get_frame produced frame",
          JsonData()
              .UNum("packet_count", packet_count)
              .UNum("frame_count", frame_count)
              .Num("pts", mpp_frame_get_pts(frame))
              .UNum("width", w)
              .UNum("height", h)
              .Bool("eos", frame_eos)
              .UNum("errinfo", errinfo)
              .UNum("discard", discard)
              .UNum("decode_wait_us", wait_us));
  }
  LogMessage(Logger::kInfo, "APP")
      << "MPP decoded frame #" << frame_count << " width=" << w << " height=" << h
      << " hor_stride=" << mpp_frame_get_hor_stride(frame)
      << " ver_stride=" << mpp_frame_get_ver_stride(frame)
      << " fmt=" << static_cast<int>(mpp_frame_get_fmt(frame))
      << " fd=" << mpp_buffer_get_fd(buffer) << " errinfo=" << errinfo << " discard=" << discard
      << "\n";
  if (errinfo == 0 && discard == 0) {
    if (callback) Deliver(frame, pts_ms, put_us, wait_us, start_us);
  } else {
    LogMessage(Logger::kError, "APP")
        << "Skipping decoded frame #" << frame_count << " due to errinfo/discard flags\n";
  }
  return frame_eos ? FrameOutcome::kEndOfStream : FrameOutcome::kPicture;
}

bool MppDecoder::Impl::HandleInfoChange(MppFrame frame) {
  const uint32_t w = mpp_frame_get_width(frame);
  const uint32_t h = mpp_frame_get_height(frame);
  const uint32_t hs = mpp_frame_get_hor_stride(frame);
  const uint32_t vs = mpp_frame_get_ver_stride(frame);
  const size_t buf_size = mpp_frame_get_buf_size(frame);
  LogMessage(Logger::kInfo, "APP")
      << "MPP decoder info change: width=" << w << " height=" << h << " hor_stride=" << hs
      << " ver_stride=" << vs << " buf_size=" << buf_size
      << " fmt=" << static_cast<int>(mpp_frame_get_fmt(frame)) << "\n";
  MPP_RET ret;
  if (frame_group == nullptr) {
    ret = mpp_buffer_group_get_internal(&frame_group, MPP_BUFFER_TYPE_DRM);
    if (ret != MPP_OK) {
      LogMessage(Logger::kError, "APP") << "mpp_buffer_group_get_internal failed: " << ret << "\n";
      frame_group = nullptr;
      return false;
    }
    ret = mpi->control(ctx, MPP_DEC_SET_EXT_BUF_GROUP, frame_group);
    if (ret != MPP_OK) {
      LogMessage(Logger::kError, "APP") << "MPP_DEC_SET_EXT_BUF_GROUP failed: " << ret << "\n";
      return false;
    }
  } else {
    mpp_buffer_group_clear(frame_group);
  }
  ret = mpp_buffer_group_limit_config(frame_group, buf_size, 12);
  if (ret != MPP_OK) {
    LogMessage(Logger::kError, "APP") << "mpp_buffer_group_limit_config failed: " << ret << "\n";
    return false;
  }
  ret = mpi->control(ctx, MPP_DEC_SET_INFO_CHANGE_READY, nullptr);
  if (ret != MPP_OK) {
    LogMessage(Logger::kError, "APP") << "MPP_DEC_SET_INFO_CHANGE_READY failed: " << ret << "\n";
    return false;
  }
  LogMessage(Logger::kInfo, "APP") << "MPP decoder info change acknowledged"
                                   << " with external DRM buffers"
                                   << "\n";
  Event("B", "info-change", "[DEBUG] decoder info change acknowledged",
        JsonData()
            .UNum("packet_count", packet_count)
            .UNum("width", w)
            .UNum("height", h)
            .UNum("hor_stride", hs)
            .UNum("ver_stride", vs)
            .UNum("buf_size", buf_size)
            .Bool("use_external_group", use_external_group));
  return true;
}

void MppDecoder::Impl::Deliver(MppFrame frame, uint64_t pts_ms, uint64_t put_us, uint64_t wait_us,
                               int64_t start_us) {
  MppBuffer buffer = mpp_frame_get_buffer(frame);
  DecodedFrame out;
  out.width = static_cast<int32_t>(mpp_frame_get_width(frame));
  out.height = static_cast<int32_t>(mpp_frame_get_height(frame));
  out.hor_stride = static_cast<int32_t>(mpp_frame_get_hor_stride(frame));
  out.ver_stride = static_cast<int32_t>(mpp_frame_get_ver_stride(frame));
  out.format = static_cast<uint32_t>(mpp_frame_get_fmt(frame));
  out.fd = mpp_buffer_get_fd(buffer);
  out.virt_addr = static_cast<uint8_t*>(mpp_buffer_get_ptr(buffer));
  const int64_t pts = mpp_frame_get_pts(frame);
  out.pts_ms = pts >= 0 ? static_cast<uint64_t>(pts) : pts_ms;
  out.decode_put_us = put_us;
  out.decode_wait_us = wait_us;
  out.decode_total_us = static_cast<uint64_t>(velkor::MonotonicUs() - start_us);
  callback(out);
}

// Does nothing when the decoder is not open. The counters, buffer groups and callback stay as they
// are.
void MppDecoder::Impl::Reset() {
  if (ctx != nullptr && mpi != nullptr) mpi->reset(ctx);
}

// Can be called repeatedly and on a half-opened decoder, since each handle is checked and then
// nulled. The context is destroyed before the buffer groups because the decoder may still be using
// buffers from them.
void MppDecoder::Impl::Close() {
  if (mjpeg_frame != nullptr) mpp_frame_deinit(&mjpeg_frame);
  mjpeg_frame = nullptr;
  mjpeg_frame_size = 0;
  if (ctx != nullptr) {
    if (mpi != nullptr) mpi->reset(ctx);
    mpp_destroy(ctx);
    ctx = nullptr;
  }
  mpi = nullptr;
  for (MppBufferGroup* group : {&frame_group, &input_group}) {
    if (*group != nullptr) {
      mpp_buffer_group_clear(*group);
      mpp_buffer_group_put(*group);
      *group = nullptr;
    }
  }
}

}  // namespace brannik
