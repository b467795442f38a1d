// The MJPEG path of MppDecoder: one picture per packet through the decoder's task ports, into an
// output buffer of our own that grows with the pictures' headers.
#include "codec/mpp_decoder_internal.h"

namespace brannik {

using namespace decoder_internal;

bool MppDecoder::Impl::SetupMjpegResources(size_t min_output_size) {
  if (codec != InputCodec::kMjpeg) return true;
  MPP_RET ret;
  if (input_group == nullptr) {
    ret = mpp_buffer_group_get_internal(&input_group, MPP_BUFFER_TYPE_DRM);
    if (ret != MPP_OK) {
      LogMessage(Logger::kError, "APP")
          << "mpp_buffer_group_get_internal for MJPEG input failed: " << ret << "\n";
      input_group = nullptr;
      return false;
    }
  }
  // Room for a 4:2:2 picture at the opened size with generous alignment.
  size_t required = MjpegOutputBytes(width, height);
  required = std::max(required, min_output_size);
  if (frame_group != nullptr && mjpeg_frame != nullptr) {
    if (mjpeg_frame_size >= required) return true;
    mpp_frame_deinit(&mjpeg_frame);
    mjpeg_frame = nullptr;
    mjpeg_frame_size = 0;
    mpp_buffer_group_clear(frame_group);
  }
  if (frame_group == nullptr) {
    ret = mpp_buffer_group_get_internal(&frame_group, MPP_BUFFER_TYPE_DRM);
    if (ret != MPP_OK) {
      LogMessage(Logger::kError, "APP")
          << "mpp_buffer_group_get_internal for MJPEG frame failed: " << ret << "\n";
      frame_group = nullptr;
      return false;
    }
  }
  ret = mpp_buffer_group_limit_config(frame_group, required, 4);
  if (ret != MPP_OK) {
    LogMessage(Logger::kError, "APP")
        << "mpp_buffer_group_limit_config for MJPEG failed: " << ret << "\n";
    return false;
  }
  MppBuffer buffer = nullptr;
  ret = mpp_buffer_get(frame_group, &buffer, required);
  if (ret != MPP_OK) {
    LogMessage(Logger::kError, "APP") << "mpp_buffer_get for MJPEG output failed: " << ret << "\n";
    return false;
  }
  ret = mpp_frame_init(&mjpeg_frame);
  if (ret != MPP_OK) {
    LogMessage(Logger::kError, "APP") << "mpp_frame_init for MJPEG output failed: " << ret << "\n";
    mjpeg_frame = nullptr;
    mpp_buffer_put(buffer);
    return false;
  }
  mpp_frame_set_buffer(mjpeg_frame, buffer);
  mpp_buffer_put(buffer);  // the frame keeps its own reference
  mjpeg_frame_size = required;
  return true;
}

bool MppDecoder::Impl::DecodeMjpeg(PacketPtr packet, uint64_t pts_ms, int64_t start_us) {
  MppTask task = nullptr;
  MPP_RET ret = mpi->poll(ctx, MPP_PORT_INPUT, MPP_POLL_BLOCK);
  if (ret == MPP_OK) ret = mpi->dequeue(ctx, MPP_PORT_INPUT, &task);
  if (ret != MPP_OK || task == nullptr) {
    LogMessage(Logger::kError, "APP") << "MJPEG input task dequeue failed: " << ret << "\n";
    return false;
  }
  // A task that comes back still carrying a packet is one whose recycling failed earlier: that
  // packet came back to us, so it is released before the task takes new work.
  MppPacket stale = nullptr;
  if (mpp_task_meta_get_packet(task, KEY_INPUT_PACKET, &stale) == MPP_OK && stale != nullptr &&
      stale != packet.get()) {
    mpp_packet_deinit(&stale);
  }
  mpp_task_meta_set_packet(task, KEY_INPUT_PACKET, packet.get());
  mpp_task_meta_set_frame(task, KEY_OUTPUT_FRAME, mjpeg_frame);
  ret = mpi->enqueue(ctx, MPP_PORT_INPUT, task);
  if (ret != MPP_OK) {
    LogMessage(Logger::kError, "APP") << "MJPEG input task enqueue failed: " << ret << "\n";
    return false;
  }
  // From here on the packet travels with its task and is released when the task comes back.
  packet.release();

  task = nullptr;
  ret = mpi->poll(ctx, MPP_PORT_OUTPUT, MPP_POLL_BLOCK);
  if (ret == MPP_OK) ret = mpi->dequeue(ctx, MPP_PORT_OUTPUT, &task);
  if (ret != MPP_OK || task == nullptr) {
    LogMessage(Logger::kError, "APP") << "MJPEG output task dequeue failed: " << ret << "\n";
    return false;
  }
  MppFrame frame = nullptr;
  mpp_task_meta_get_frame(task, KEY_OUTPUT_FRAME, &frame);
  // A picture the decoder marks as broken (cameras send a cut-short one now and then) is
  // dropped and counted, and decoding goes on; only a task without its frame is a failure.
  bool ok = frame != nullptr;
  if (frame == nullptr) {
    LogMessage(Logger::kError, "APP") << "MJPEG output task carries no frame\n";
  } else if (mpp_frame_get_buffer(frame) != nullptr && mpp_frame_get_errinfo(frame) == 0 &&
             mpp_frame_get_discard(frame) == 0) {
    ++frame_count;
    if (callback) Deliver(frame, pts_ms, 0, 0, start_us);
  } else {
    ++broken_pictures;
    if (velkor::LogThinned(broken_pictures)) {
      LogMessage(Logger::kError, "APP") << "MJPEG decoder returned an invalid frame"
                                        << " errinfo=" << mpp_frame_get_errinfo(frame)
                                        << " discard=" << mpp_frame_get_discard(frame)
                                        << ", picture dropped (" << broken_pictures << " so far)\n";
    }
  }
  ret = mpi->enqueue(ctx, MPP_PORT_OUTPUT, task);
  if (ret != MPP_OK) {
    LogMessage(Logger::kError, "APP") << "MJPEG output task recycle failed: " << ret << "\n";
    ok = false;
  }

  // Take the used input task back and release the packet it carried (normally this call's).
  // This call's packet belongs to the decoder since the enqueue above: when another task came
  // back (an earlier call failed half-way), it is released once its own task returns, or by the
  // decoder when it is destroyed, never here, so that no packet is released twice.
  MppTask used = nullptr;
  ret = mpi->dequeue(ctx, MPP_PORT_INPUT, &used);
  if (ret == MPP_OK && used != nullptr) {
    MppPacket stored = nullptr;
    if (mpp_task_meta_get_packet(used, KEY_INPUT_PACKET, &stored) == MPP_OK && stored != nullptr) {
      mpp_packet_deinit(&stored);
      mpp_task_meta_set_packet(used, KEY_INPUT_PACKET, nullptr);
    }
    ret = mpi->enqueue(ctx, MPP_PORT_INPUT, used);
  }
  if (frame != nullptr) {
    // The output frame names the input packet it came from; that packet may be gone now.
    MppMeta meta = mpp_frame_get_meta(frame);
    if (meta != nullptr) mpp_meta_set_packet(meta, KEY_INPUT_PACKET, nullptr);
  }
  if (ret != MPP_OK) {
    LogMessage(Logger::kError, "APP") << "MJPEG input task recycle failed: " << ret << "\n";
    return false;
  }
  return ok;
}

}  // namespace brannik
