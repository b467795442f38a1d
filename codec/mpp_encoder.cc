#include "codec/mpp_encoder.h"

#include <algorithm>

#include "common/clock.h"
#include "common/logger.h"
#include <rockchip/rk_mpi.h>

namespace brannik {
namespace {

using velkor::LogMessage;
using velkor::Logger;

// A blocking encoder never hands out an empty packet; this bounds a misbehaving one.
constexpr int kMaxEmptyPackets = 100000;

// The code is printed directly after the text, so the text has to bring its own separator, as in
// "failed: ".
void LogFailure(const char* text, MPP_RET ret) {
  LogMessage(Logger::kError, "APP") << text << ret << "\n";
}

// Unlike the decoder's, a value outside the enumeration encodes H.264.
::MppCodingType ToMppCodingType(InputCodec codec) {
  // kH264 takes the fallback too, with the same result. An unknown value stays in codec_
  // unchanged, and the tests against kMjpeg and kH265 elsewhere then treat it as H.264 as well.
  const bool known = codec == InputCodec::kMjpeg || codec == InputCodec::kH265;
  return static_cast<::MppCodingType>(MppCodingType(known ? codec : InputCodec::kH264));
}

}  // namespace

// The encoder's MPP handles, each null when not held.
struct MppEncoder::MppHandles {
  // mpp_create fills ctx and mpi together. mpi is the call table of that context, so Close drops
  // it without a release of its own.
  MppCtx ctx = nullptr;
  MppApi* mpi = nullptr;
  MppEncCfg cfg = nullptr;
  MppBufferGroup group = nullptr;  // owns the three buffers
  MppBuffer frame_buf = nullptr;   // input picture
  MppBuffer packet_buf = nullptr;  // output packet storage
  MppBuffer motion_buf = nullptr;  // motion information (H.264/H.265 only)
};

MppEncoder::MppEncoder() : mpp_(new MppHandles()) {}

// Defined here, where MppHandles is complete, because the unique_ptr member needs the full type to
// delete it.
MppEncoder::~MppEncoder() { Close(); }

bool MppEncoder::Open(int width, int height, int fps, int bitrate, InputCodec codec) {
  width_ = width;
  height_ = height;
  hor_stride_ = static_cast<int32_t>(AlignUp(static_cast<uint32_t>(std::max(width, 0)), 16));
  ver_stride_ = static_cast<int32_t>(AlignUp(static_cast<uint32_t>(std::max(height, 0)), 16));
  codec_ = codec;
  frame_size_ = size_t{AlignUp(static_cast<uint32_t>(ver_stride_), 64)} *
                AlignUp(static_cast<uint32_t>(hor_stride_), 64) * 3 / 2;
  motion_size_ = static_cast<size_t>((hor_stride_ + 63) / 64 * (ver_stride_ / 16) * 16);

  MPP_RET ret = mpp_buffer_group_get(&mpp_->group, MPP_BUFFER_TYPE_DRM, MPP_BUFFER_INTERNAL,
                                     "MppEncoder", __func__);
  if (ret != MPP_OK) {
    mpp_->group = nullptr;
    LogFailure("mpp_buffer_group_get_internal failed: ", ret);
    Close();
    return false;
  }
  ret = mpp_buffer_get(mpp_->group, &mpp_->frame_buf, frame_size_);
  if (ret != MPP_OK) {
    mpp_->frame_buf = nullptr;
    LogFailure("mpp_buffer_get(frame) failed: ", ret);
    Close();
    return false;
  }
  ret = mpp_buffer_get(mpp_->group, &mpp_->packet_buf, frame_size_);
  if (ret != MPP_OK) {
    mpp_->packet_buf = nullptr;
    LogFailure("mpp_buffer_get(packet) failed: ", ret);
    Close();
    return false;
  }
  if (NeedMotionBuffer()) {
    ret = mpp_buffer_get(mpp_->group, &mpp_->motion_buf, motion_size_);
    if (ret != MPP_OK) {
      mpp_->motion_buf = nullptr;
      LogFailure("mpp_buffer_get(motion) failed: ", ret);
      Close();
      return false;
    }
  }
  ret = mpp_create(&mpp_->ctx, &mpp_->mpi);
  if (ret != MPP_OK) {
    mpp_->ctx = nullptr;
    mpp_->mpi = nullptr;
    LogFailure("mpp_create encoder failed: ", ret);
    Close();
    return false;
  }
  MppPollType timeout = MPP_POLL_BLOCK;
  mpp_->mpi->control(mpp_->ctx, MPP_SET_OUTPUT_TIMEOUT,
                     &timeout);  // result ignored: blocking is a hint
  ret = mpp_init(mpp_->ctx, MPP_CTX_ENC, ToMppCodingType(codec_));
  if (ret != MPP_OK) {
    LogFailure("mpp_init encoder failed: ", ret);
    Close();
    return false;
  }
  if (!SetupConfig(fps, bitrate)) {
    Close();
    return false;
  }
  return true;
}

// Collects the settings in cfg; they reach the encoder together with MPP_ENC_SET_CFG near the end.
// A failure leaves cfg in place, and Open's Close releases it.
bool MppEncoder::SetupConfig(int fps, int bitrate) {
  MPP_RET ret = mpp_enc_cfg_init(&mpp_->cfg);
  if (ret != MPP_OK) {
    mpp_->cfg = nullptr;
    LogFailure("mpp_enc_cfg_init failed: ", ret);
    return false;
  }
  const bool jpeg = codec_ == InputCodec::kMjpeg;
  mpp_enc_cfg_set_s32(mpp_->cfg, "prep:width", width_);
  mpp_enc_cfg_set_s32(mpp_->cfg, "prep:height", height_);
  // The strides describe how rows lie in frame_buf and must match those EncodeCurrentFrame sets on
  // the frame, or rows would be read from the wrong offsets.
  mpp_enc_cfg_set_s32(mpp_->cfg, "prep:hor_stride", hor_stride_);
  mpp_enc_cfg_set_s32(mpp_->cfg, "prep:ver_stride", ver_stride_);
  mpp_enc_cfg_set_s32(mpp_->cfg, "prep:format", MPP_FMT_YUV420SP);
  mpp_enc_cfg_set_s32(mpp_->cfg, "codec:type", static_cast<int32_t>(ToMppCodingType(codec_)));
  if (jpeg) {
    mpp_enc_cfg_set_s32(mpp_->cfg, "rc:mode", 2);  // fixed quality
    mpp_enc_cfg_set_s32(mpp_->cfg, "jpeg:q_factor", 80);
    mpp_enc_cfg_set_s32(mpp_->cfg, "jpeg:qf_max", 90);
    mpp_enc_cfg_set_s32(mpp_->cfg, "jpeg:qf_min", 70);
  } else {
    mpp_enc_cfg_set_s32(mpp_->cfg, "rc:mode", 1);  // constant bitrate
    mpp_enc_cfg_set_s32(mpp_->cfg, "rc:fps_in_flex", 0);
    mpp_enc_cfg_set_s32(mpp_->cfg, "rc:fps_in_num", fps);
    mpp_enc_cfg_set_s32(mpp_->cfg, "rc:fps_in_denorm", 1);
    mpp_enc_cfg_set_s32(mpp_->cfg, "rc:fps_out_flex", 0);
    mpp_enc_cfg_set_s32(mpp_->cfg, "rc:fps_out_num", fps);
    mpp_enc_cfg_set_s32(mpp_->cfg, "rc:fps_out_denorm", 1);
    mpp_enc_cfg_set_s32(mpp_->cfg, "rc:gop", fps * 2);
    mpp_enc_cfg_set_s32(mpp_->cfg, "rc:bps_target", bitrate);
    // The limits lie 1/16 above and below the target: 4000000 gives 4250000 and 3750000. The
    // product is formed in 64 bits because 17 times a bitrate above about 126 million no longer
    // fits in 32.
    mpp_enc_cfg_set_s32(mpp_->cfg, "rc:bps_max", static_cast<int32_t>(int64_t{bitrate} * 17 / 16));
    mpp_enc_cfg_set_s32(mpp_->cfg, "rc:bps_min", static_cast<int32_t>(int64_t{bitrate} * 15 / 16));
    mpp_enc_cfg_set_u32(mpp_->cfg, "rc:drop_mode", 0);
    mpp_enc_cfg_set_s32(mpp_->cfg, "rc:qp_init", -1);
    mpp_enc_cfg_set_s32(mpp_->cfg, "rc:qp_max", 51);
    mpp_enc_cfg_set_s32(mpp_->cfg, "rc:qp_min", 10);
    mpp_enc_cfg_set_s32(mpp_->cfg, "rc:qp_max_i", 51);
    mpp_enc_cfg_set_s32(mpp_->cfg, "rc:qp_min_i", 10);
    mpp_enc_cfg_set_s32(mpp_->cfg, "rc:qp_ip", 2);

    // Level by pixel rate; the H.265 values are general_level_idc (30 x level).
    const int64_t pixel_rate = int64_t{width_} * height_ * std::max(fps, 1);
    // These two stay when the rate exceeds the last bound below. The bounds are inclusive; 1920 x
    // 1080 at 30 is 62208000 pixels per second and lands in the second branch, with 42 for H.264
    // and 120 for H.265.
    int32_t h264_level = 62;
    int32_t h265_level = 180;
    if (pixel_rate <= 27648000) {
      h264_level = 31;
      h265_level = 30;
    } else if (pixel_rate <= 124416000) {
      h264_level = 42;
      h265_level = 120;
    } else if (pixel_rate <= 221184000) {
      h264_level = 50;
      h265_level = 150;
    } else if (pixel_rate <= 497664000) {
      h264_level = 52;
      h265_level = 153;
    }
    if (codec_ == InputCodec::kH265) {
      mpp_enc_cfg_set_s32(mpp_->cfg, "h265:level", h265_level);
    } else {
      mpp_enc_cfg_set_s32(mpp_->cfg, "h264:profile", 100);
      mpp_enc_cfg_set_s32(mpp_->cfg, "h264:level", h264_level);
      mpp_enc_cfg_set_s32(mpp_->cfg, "h264:cabac_en", 1);
      mpp_enc_cfg_set_s32(mpp_->cfg, "h264:cabac_idc", 0);
      mpp_enc_cfg_set_s32(mpp_->cfg, "h264:trans8x8", 1);
    }
  }
  ret = mpp_->mpi->control(mpp_->ctx, MPP_ENC_SET_CFG, mpp_->cfg);
  if (ret != MPP_OK) {
    LogFailure("MPP_ENC_SET_CFG failed: ", ret);
    return false;
  }
  if (!jpeg) {
    // Parameter sets are repeated at each IDR picture, so a viewer that joins a running stream can
    // start at the next one.
    MppEncHeaderMode mode = MPP_ENC_HEADER_MODE_EACH_IDR;
    ret = mpp_->mpi->control(mpp_->ctx, MPP_ENC_SET_HEADER_MODE, &mode);
    if (ret != MPP_OK) {
      LogFailure("MPP_ENC_SET_HEADER_MODE failed: ", ret);
      return false;
    }
  }
  return true;
}

bool MppEncoder::GetHeader(std::vector<uint8_t>* out) {
  if (out == nullptr) return false;
  out->clear();
  if (codec_ == InputCodec::kMjpeg) return true;
  if (mpp_->ctx == nullptr || mpp_->mpi == nullptr || mpp_->packet_buf == nullptr) return false;
  MppPacket packet = nullptr;
  MPP_RET ret = mpp_packet_init_with_buffer(&packet, mpp_->packet_buf);
  if (ret != MPP_OK) {
    LogFailure("mpp_packet_init_with_buffer failed: ", ret);
    return false;
  }
  // Starting from length 0 makes the length read below the number of header bytes the encoder
  // wrote.
  mpp_packet_set_length(packet, 0);
  ret = mpp_->mpi->control(mpp_->ctx, MPP_ENC_GET_HDR_SYNC, packet);
  if (ret != MPP_OK) {
    LogFailure("MPP_ENC_GET_HDR_SYNC failed: ", ret);
    mpp_packet_deinit(&packet);
    return false;
  }
  const auto* pos = static_cast<const uint8_t*>(mpp_packet_get_pos(packet));
  const size_t length = mpp_packet_get_length(packet);
  // Copied before the packet is released, because pos points into packet_buf, which the next
  // encode overwrites.
  if (pos != nullptr && length > 0) out->assign(pos, pos + length);
  mpp_packet_deinit(&packet);
  return !out->empty();
}

// Needs a successful Open. False can leave `out` with the partitions received before the failure,
// and *encode_us is then 0 unless the loop finished without delivering bytes.
bool MppEncoder::EncodeCurrentFrame(uint64_t pts, std::vector<uint8_t>* out, uint64_t* encode_us) {
  if (out == nullptr) return false;
  out->clear();
  if (encode_us != nullptr) *encode_us = 0;
  if (mpp_->ctx == nullptr || mpp_->mpi == nullptr || mpp_->frame_buf == nullptr) return false;

  MppFrame frame = nullptr;
  if (mpp_frame_init(&frame) != MPP_OK || frame == nullptr) return false;
  mpp_frame_set_width(frame, static_cast<uint32_t>(width_));
  mpp_frame_set_height(frame, static_cast<uint32_t>(height_));
  mpp_frame_set_hor_stride(frame, static_cast<uint32_t>(hor_stride_));
  mpp_frame_set_ver_stride(frame, static_cast<uint32_t>(ver_stride_));
  mpp_frame_set_fmt(frame, MPP_FMT_YUV420SP);
  mpp_frame_set_buffer(frame, mpp_->frame_buf);
  mpp_frame_set_pts(frame, static_cast<int64_t>(pts));

  MppPacket packet = nullptr;
  MPP_RET ret = mpp_packet_init_with_buffer(&packet, mpp_->packet_buf);
  if (ret != MPP_OK) {
    LogFailure("mpp_packet_init_with_buffer failed: ", ret);
    mpp_frame_deinit(&frame);
    return false;
  }
  mpp_packet_set_length(packet, 0);
  MppMeta meta = mpp_frame_get_meta(frame);
  // The output packet travels as metadata of the frame, which is how the encoder learns to write
  // into packet_buf.
  mpp_meta_set_packet(meta, KEY_OUTPUT_PACKET, packet);
  if (NeedMotionBuffer()) mpp_meta_set_buffer(meta, KEY_MOTION_INFO, mpp_->motion_buf);

  // Sums the time inside the two MPP calls, leaving out the copying; each interval is cut to whole
  // microseconds, so 1999 ns counts as 1.
  uint64_t total_us = 0;
  int64_t t0 = velkor::MonotonicNs();
  ret = mpp_->mpi->encode_put_frame(mpp_->ctx, frame);
  total_us += static_cast<uint64_t>((velkor::MonotonicNs() - t0) / 1000);
  // The frame merely describes the picture. The pixels stay in frame_buf, which mpp_ still holds,
  // so the caller can refill it for the next picture.
  mpp_frame_deinit(&frame);
  if (ret != MPP_OK) {
    LogFailure("encode_put_frame failed: ", ret);
    mpp_packet_deinit(&packet);
    return false;
  }

  // Counts empty answers over the whole picture and is not reset by a packet; the one after
  // kMaxEmptyPackets ends the call.
  int empty = 0;
  for (;;) {
    MppPacket got = nullptr;
    t0 = velkor::MonotonicNs();
    ret = mpp_->mpi->encode_get_packet(mpp_->ctx, &got);
    total_us += static_cast<uint64_t>((velkor::MonotonicNs() - t0) / 1000);
    if (ret != MPP_OK) {
      LogFailure("encode_get_packet failed: ", ret);
      return false;
    }
    if (got == nullptr) {
      if (++empty > kMaxEmptyPackets) {
        LogFailure("encode_get_packet failed: ", MPP_ERR_TIMEOUT);
        return false;
      }
      continue;
    }
    const auto* pos = static_cast<const uint8_t*>(mpp_packet_get_pos(got));
    const size_t length = mpp_packet_get_length(got);
    if (pos != nullptr && length > 0) out->insert(out->end(), pos, pos + length);
    const bool partition = mpp_packet_is_partition(got) != 0;
    const bool end_of_image = partition && mpp_packet_is_eoi(got) != 0;
    mpp_packet_deinit(&got);
    // An unpartitioned packet is a whole picture. Partitions are appended until one carries the
    // end-of-image mark, so of three the third ends the loop.
    if (!partition || end_of_image) break;
  }
  if (encode_us != nullptr) *encode_us = total_us;
  return !out->empty();
}

// The descriptor still belongs to the buffer: the caller must not close it, nor use it after
// Close.
int MppEncoder::input_fd() const {
  return mpp_->frame_buf == nullptr ? -1 : mpp_buffer_get_fd(mpp_->frame_buf);
}

uint8_t* MppEncoder::input_addr() const {
  return mpp_->frame_buf == nullptr ? nullptr
                                    : static_cast<uint8_t*>(mpp_buffer_get_ptr(mpp_->frame_buf));
}

// The context goes first, since it may still refer to the configuration and buffers, and the
// buffers go back before their group. Handles are tested and nulled, so a second call or one after
// a partial Open does nothing extra.
void MppEncoder::Close() {
  if (mpp_->ctx != nullptr) {
    mpp_destroy(mpp_->ctx);
    mpp_->ctx = nullptr;
  }
  mpp_->mpi = nullptr;
  if (mpp_->cfg != nullptr) {
    mpp_enc_cfg_deinit(mpp_->cfg);
    mpp_->cfg = nullptr;
  }
  // Iterates over the addresses of the members, so that the members themselves become null and not
  // copies.
  for (MppBuffer* buffer : {&mpp_->frame_buf, &mpp_->packet_buf, &mpp_->motion_buf}) {
    if (*buffer != nullptr) {
      mpp_buffer_put(*buffer);
      *buffer = nullptr;
    }
  }
  if (mpp_->group != nullptr) {
    mpp_buffer_group_put(mpp_->group);
    mpp_->group = nullptr;
  }
  width_ = 0;
  height_ = 0;
  hor_stride_ = 0;
  ver_stride_ = 0;
  frame_size_ = 0;
  motion_size_ = 0;
  codec_ = InputCodec::kH264;
}

}  // namespace brannik
