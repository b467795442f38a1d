// MJPEG decoder of the stand-in (task interface): four input tasks. Enqueuing a task on the input
// port decodes its packet straight away into the buffer of the frame the task carries and moves
// the task to the output port; giving the task back on the output port makes it available again
// on the input port, where the caller dequeues it to release its packet. Everything is
// synchronous, so a blocking poll or dequeue that could never be satisfied returns
// MPP_ERR_TIMEOUT instead of waiting forever.
#include <climits>
#include <deque>

#include "platform/mpp/decoder_impl.h"

namespace mpp_standin {
namespace {

constexpr int kTaskCount = 4;

// A JPEG must start with its SOI marker and end with EOI (trailing padding allowed): a hardware
// decoder reports a truncated or unframed picture as an error, while libavcodec would conceal it.
bool IsFramedJpeg(const uint8_t* data, size_t size) {
  if (size < 4 || data[0] != 0xFF || data[1] != 0xD8) return false;
  size_t end = size;
  while (end > 2 && data[end - 1] == 0x00) --end;
  return end >= 4 && data[end - 2] == 0xFF && data[end - 1] == 0xD9;
}

class JpegTaskDecoder final : public DecoderImpl {
 public:
  ~JpegTaskDecoder() override {
    // Packets of input tasks that went in and were not taken back by the caller belong to the
    // decoder: the caller can no longer reach them.
    for (Task& task : tasks_) {
      if (task.state == Task::State::kDone || task.state == Task::State::kOutputUser ||
          task.state == Task::State::kUsed) {
        void* packet = nullptr;
        if (task.meta.Get(KEY_INPUT_PACKET, MetaKind::kPacket, &packet) == MPP_OK &&
            packet != nullptr) {
          MppPacket handle = packet;
          mpp_packet_deinit(&handle);
        }
      }
    }
  }

  MPP_RET Open() {
    const MPP_RET ret = OpenCodec(AV_CODEC_ID_MJPEG, &avctx_);
    if (ret != MPP_OK) return ret;
    packet_.reset(av_packet_alloc());
    return packet_ ? MPP_OK : MPP_ERR_MALLOC;
  }

  MPP_RET Poll(MppPortType port) override {
    if (port == MPP_PORT_INPUT) {
      for (Task& task : tasks_) {
        if (task.state == Task::State::kIdle || task.state == Task::State::kUsed) return MPP_OK;
      }
      return MPP_ERR_TIMEOUT;
    }
    if (port == MPP_PORT_OUTPUT) return output_.empty() ? MPP_ERR_TIMEOUT : MPP_OK;
    return MPP_ERR_VALUE;
  }

  // Nothing available: MPP_OK with a null task.
  MPP_RET Dequeue(MppPortType port, MppTask* out) override {
    *out = nullptr;
    if (port == MPP_PORT_INPUT) {
      // Used tasks first: the caller must get its packets back before new work starts.
      for (Task& task : tasks_) {
        if (task.state == Task::State::kUsed) {
          task.state = Task::State::kUserUsed;
          task.returned_version = task.meta.version;
          *out = &task;
          return MPP_OK;
        }
      }
      for (Task& task : tasks_) {
        if (task.state == Task::State::kIdle) {
          task.meta.entries.clear();
          task.state = Task::State::kUserFresh;
          *out = &task;
          return MPP_OK;
        }
      }
      return MPP_OK;
    }
    if (port == MPP_PORT_OUTPUT) {
      if (output_.empty()) return MPP_OK;
      Task* task = output_.front();
      output_.pop_front();
      task->state = Task::State::kOutputUser;
      *out = task;
      return MPP_OK;
    }
    return MPP_ERR_VALUE;
  }

  MPP_RET Enqueue(MppPortType port, MppTask handle) override {
    Task* task = FindTask(handle);
    if (task == nullptr) return MPP_ERR_VALUE;
    if (port == MPP_PORT_INPUT) {
      if (task->state == Task::State::kUserFresh) {
        void* packet = nullptr;
        if (task->meta.Get(KEY_INPUT_PACKET, MetaKind::kPacket, &packet) != MPP_OK ||
            packet == nullptr) {
          // Nothing to decode: the task simply goes back.
          task->meta.entries.clear();
          task->state = Task::State::kIdle;
          return MPP_OK;
        }
        DecodeTask(task);
        task->state = Task::State::kDone;
        output_.push_back(task);
        return MPP_OK;
      }
      if (task->state == Task::State::kUserUsed) {
        void* packet = nullptr;
        task->meta.Get(KEY_INPUT_PACKET, MetaKind::kPacket, &packet);
        if (packet != nullptr && task->meta.version != task->returned_version) {
          // The caller gave the handed-back task new work instead of recycling it.
          task->state = Task::State::kUserFresh;
          return Enqueue(port, handle);
        }
        task->meta.entries.clear();
        task->state = Task::State::kIdle;
        return MPP_OK;
      }
      return MPP_ERR_VALUE;
    }
    if (port == MPP_PORT_OUTPUT) {
      if (task->state != Task::State::kOutputUser) return MPP_ERR_VALUE;
      task->state = Task::State::kUsed;
      return MPP_OK;
    }
    return MPP_ERR_VALUE;
  }

  MPP_RET Reset() override {
    avcodec_flush_buffers(avctx_.get());
    return MPP_OK;
  }

 private:
  Task* FindTask(MppTask handle) {
    for (Task& task : tasks_) {
      if (&task == handle) return &task;
    }
    return nullptr;
  }

  void DecodeTask(Task* task) {
    void* value = nullptr;
    task->meta.Get(KEY_OUTPUT_FRAME, MetaKind::kFrame, &value);
    auto* frame = static_cast<Frame*>(value);
    task->meta.Get(KEY_INPUT_PACKET, MetaKind::kPacket, &value);
    auto* packet = static_cast<Packet*>(value);
    if (frame == nullptr) return;
    frame->errinfo = 1;
    frame->discard = 0;
    frame->info_change = 0;
    frame->eos = 0;
    if (packet != nullptr) {
      frame->pts = packet->pts;
      frame->eos = packet->eos ? 1 : 0;
      Meta* meta = static_cast<Meta*>(mpp_frame_get_meta(frame));
      meta->Set(KEY_INPUT_PACKET, MetaKind::kPacket, packet);
      if (packet->pos != nullptr && packet->length > 0 && packet->length <= INT_MAX / 2) {
        DecodeJpegInto(packet, frame);
      }
    }
    TakeFrameFlags(&frame->errinfo, &frame->discard);
  }

  void DecodeJpegInto(Packet* packet, Frame* out) {
    if (!IsFramedJpeg(packet->pos, packet->length)) return;
    AVPacket* pkt = packet_.get();
    pkt->data = packet->pos;
    pkt->size = static_cast<int>(packet->length);
    pkt->pts = packet->pts;
    const int sent = avcodec_send_packet(avctx_.get(), pkt);
    pkt->data = nullptr;
    pkt->size = 0;
    AvFramePtr picture(av_frame_alloc());
    if (!picture) return;
    const int received = sent < 0 ? sent : avcodec_receive_frame(avctx_.get(), picture.get());
    if (received < 0) {
      // A rejected picture can leave state behind (a frame waiting to come out): start clean.
      avcodec_flush_buffers(avctx_.get());
      return;
    }
    const Layout layout = LayoutOf(picture.get());
    FillGeometry(out, layout);
    if (!layout.supported || out->buffer == nullptr || out->buffer->size < layout.buf_size) return;
    if (!ConvertInto(picture.get(), layout, out->buffer->ptr)) return;
    out->errinfo = ErrinfoOf(picture.get());
  }

  AvCodecContextPtr avctx_;
  AvPacketPtr packet_;
  Task tasks_[kTaskCount];
  std::deque<Task*> output_;
};

}  // namespace

DecoderPtr CreateJpegTaskDecoder(MPP_RET* ret) {
  auto* dec = new JpegTaskDecoder;
  DecoderPtr owner(dec);
  *ret = dec->Open();
  if (*ret != MPP_OK) owner.reset();
  return owner;
}

}  // namespace mpp_standin
