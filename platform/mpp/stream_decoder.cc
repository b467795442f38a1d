// H.264/H.265 decoder of the stand-in (put/get interface). In split-parse mode an Annex-B parser
// cuts the incoming bytes into access units, whatever the chunk sizes. The parser ends a unit when
// the next one begins; once chunks have shown to be whole access units (a demuxer's packets), each
// chunk that holds one whole picture is a unit as it comes, without that wait. Each unit is copied
// to the decoder's own thread, which decodes it at once, beside the caller, as the board's decoder
// works beside the CPU; the caller's thread parses. How long a picture waits depends on how the
// caller feeds the decoder:
// - A caller that puts the next unit as soon as it is done with the pictures (a file, a backlog)
//   gets them one unit behind: once a put has cut unit N, decode_get_frame waits (bounded) for the
//   units before N and hands out their pictures, while unit N is decoded during the caller's work
//   on them and comes out after the next put. Decoding and the caller's work overlap.
// - A caller paced by its input (a live camera: it waited for the unit it puts) gets every
//   picture as soon as it is decoded: decode_get_frame also waits, for a short bounded time, for
//   the unit cut last. The caller would otherwise idle until the next unit arrives while its
//   picture is ready, one frame period late.
// The end of the stream drains the decoder either way. Order and time stamps are those of a
// decoder working in the caller's thread. A picture is written into its output buffer (a full
// pass over it) by the decoder thread when no other unit waits, once the caller has taken a
// picture of that layout from the group; otherwise by the caller's thread when it takes it. The
// first picture (and any later change of size or format) is announced by an
// info-change frame; pictures flow again once the caller acknowledges it with
// MPP_DEC_SET_INFO_CHANGE_READY. Pictures are written as semi-planar 4:2:0 (4:2:2 sources as
// 4:2:2) into buffers of the external group (or of an internal one when none was given).
#include <algorithm>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <queue>
#include <thread>
#include <vector>

#include "platform/mpp/access_units.h"
#include "platform/mpp/decoder_impl.h"

namespace mpp_standin {
namespace {

struct BufferRelease {
  void operator()(Buffer* buffer) const { BufferUnref(buffer); }
};
using BufferPtr = std::unique_ptr<Buffer, BufferRelease>;

struct PendingPicture {
  AvFramePtr frame;
  BufferPtr written;     // the picture already written into a buffer of the group, if so
  uint32_t errinfo = 0;  // of that writing
  bool eos = false;
};

// Longest decode_get_frame waits for the decoder thread to finish the units it must hand out.
constexpr std::chrono::seconds kMaxUnitWait(5);
// A caller that spent at least this long between its last empty decode_get_frame and its next
// put waited for its input: it is paced by a live source. Reading a file or a backlog takes well
// under a millisecond per unit.
constexpr std::chrono::milliseconds kPacedGap(3);
// Longest decode_get_frame waits for the unit cut last, for a paced caller: far longer than a
// picture takes to decode, short enough that a starved decoder thread does not stall the caller
// (the picture then comes out on a later get).
constexpr std::chrono::milliseconds kMaxInFlightWait(100);
// Chunks in a row the parser must cut exactly at their edges before chunks are taken as whole
// access units.
constexpr int kWholeChunkRun = 3;
// A chunk of a whole number of pages is what a writer's buffer gives (a pipe from a tool writes
// a large picture a buffer-full at a time): it is never taken for a whole picture.
constexpr size_t kPageBytes = 4096;
bool MayBeWholePicture(const AccessUnitShape& shape, size_t size) {
  return shape.OnePicture() && size % kPageBytes != 0 && size <= INT_MAX / 2;
}

class StreamDecoder final : public DecoderImpl {
 public:
  ~StreamDecoder() override {
    if (worker_.joinable()) {
      {
        velkor::MutexLock lock(mutex_);
        stop_ = true;
      }
      work_cv_.notify_all();
      worker_.join();
    }
    if (own_group_ != nullptr) mpp_buffer_group_put(own_group_);
  }

  MPP_RET Open(MppCodingType coding) {
    coding_ = coding;
    const AVCodecID id = coding == MPP_VIDEO_CodingHEVC ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264;
    {
      velkor::RoleClaim codec(codec_owner_);  // the decoder thread starts below
      const MPP_RET ret = OpenCodec(id, &avctx_);
      if (ret != MPP_OK) return ret;
      packet_.reset(av_packet_alloc());
      if (!packet_) return MPP_ERR_MALLOC;
    }
    parser_.reset(av_parser_init(id));
    // The parser writes to the context it is given; the decoder's belongs to the decoder thread,
    // so the parser gets one of its own.
    parse_ctx_.reset(avcodec_alloc_context3(avcodec_find_decoder(id)));
    if (!parser_ || !parse_ctx_) return MPP_ERR_INIT;
    worker_ = std::thread([this] { DecodeLoop(); });
    return MPP_OK;
  }

  MPP_RET PutPacket(Packet* p) override {
    const uint8_t* data = p->pos;
    size_t left = p->length;
    if (data == nullptr && left > 0) return MPP_ERR_NULL_PTR;
    if (split_parse_) {
      const MPP_RET ret = SplitChunk(data, left, p->pts);
      if (ret != MPP_OK) return ret;
    } else if (left > 0) {
      if (left > INT_MAX / 2) return MPP_ERR_VALUE;
      QueueUnit(data, static_cast<int>(left), p->pts);
    }
    if (p->eos) {
      Drain();
    } else if (queued_ > 0) {
      release_seq_ = std::max(release_seq_, queued_ - 1);  // all but the unit cut last
      const bool paced =
          idle_since_ != Clock::time_point() && Clock::now() - idle_since_ >= kPacedGap;
      in_flight_seq_ = paced ? queued_ : release_seq_;
    }
    idle_since_ = Clock::time_point();
    return MPP_OK;
  }

  MPP_RET GetFrame(Frame** out) override {
    *out = nullptr;
    if (awaiting_ack_) return MPP_OK;
    CollectDecoded();
    if (pending_.empty()) {
      idle_since_ = Clock::now();
      if (eos_frame_due_) {
        // Every picture is out already: an empty frame tells the caller the stream ended.
        eos_frame_due_ = false;
        auto* frame = new Frame;
        frame->eos = 1;
        frame->pts = -1;
        *out = frame;
      }
      return MPP_OK;
    }
    PendingPicture& next = pending_.front();
    const Layout layout = LayoutOf(next.frame.get());
    if (!have_layout_ || !layout.SameAs(layout_)) {
      {
        velkor::MutexLock lock(mutex_);
        write_group_ = nullptr;  // until the caller takes a picture of the new layout
      }
      layout_ = layout;
      have_layout_ = true;
      awaiting_ack_ = layout.supported;
      auto* frame = new Frame;
      FillGeometry(frame, layout);
      frame->info_change = layout.supported ? 1 : 0;
      if (!layout.supported) {
        // A picture format this decoder cannot write: drop it, flagged, without a buffer.
        frame->errinfo = 1;
        frame->eos = next.eos ? 1 : 0;
        pending_.pop_front();
        have_layout_ = false;
      }
      *out = frame;
      return MPP_OK;
    }
    auto* frame = new Frame;
    if (next.written) {
      frame->buffer = next.written.release();
      frame->errinfo = next.errinfo;
    } else {
      Group* group = ext_group_ != nullptr ? ext_group_ : OwnGroup();
      if (group == nullptr) {
        delete frame;
        return MPP_ERR_MALLOC;
      }
      Buffer* buffer = nullptr;
      const MPP_RET ret = BufferGet(group, &buffer, layout.buf_size);
      if (ret != MPP_OK) {
        delete frame;
        return ret == MPP_ERR_BUFFER_FULL ? MPP_OK : ret;  // full: the caller holds every buffer
      }
      frame->buffer = buffer;  // the reference from BufferGet
      frame->errinfo = WritePicture(next.frame.get(), layout, buffer);
      // Pictures of this layout may now be written ahead, into the same group.
      velkor::MutexLock lock(mutex_);
      write_layout_ = layout;
      write_group_ = group;
    }
    FillGeometry(frame, layout);
    frame->pts = TakeOutputPts(next.frame.get());
    frame->eos = next.eos ? 1 : 0;
    TakeFrameFlags(&frame->errinfo, &frame->discard);
    pending_.pop_front();
    *out = frame;
    return MPP_OK;
  }

  MPP_RET Reset() override {
    {
      // Units not started are dropped; the one being decoded is finished and thrown away. With
      // the decoder thread idle and nothing queued, the codec context is this thread's.
      velkor::MutexLock lock(mutex_);
      queue_.clear();
      while (busy_) lock.Wait(done_cv_);
      decoded_.clear();
      write_group_ = nullptr;
      done_seq_ = queued_;
      velkor::RoleClaim codec(codec_owner_);
      avcodec_flush_buffers(avctx_.get());
      refs_broken_ = false;
    }
    ResetParser();
    whole_chunks_ = false;
    skip_to_unit_ = false;
    byte_stream_ = false;
    restart_next_unit_ = false;
    refs_broken_next_unit_ = false;
    last_whole_.clear();
    pending_.clear();
    unit_pts_ = {};
    eos_frame_due_ = false;
    release_seq_ = queued_;
    in_flight_seq_ = 0;
    drain_seq_ = 0;
    return MPP_OK;
  }

  MPP_RET Control(MpiCmd cmd, MppParam param) override {
    switch (cmd) {
      case MPP_DEC_SET_EXT_BUF_GROUP: {
        // The caller may put the previous group once this returns: no picture is written ahead
        // into it any more, and a write under way has finished.
        velkor::MutexLock lock(mutex_);
        write_group_ = nullptr;
        while (busy_) lock.Wait(done_cv_);
        ext_group_ = static_cast<Group*>(param);
        return MPP_OK;
      }
      case MPP_DEC_SET_INFO_CHANGE_READY:
        awaiting_ack_ = false;
        return MPP_OK;
      default:
        return DecoderImpl::Control(cmd, param);
    }
  }

 private:
  Group* OwnGroup() {
    if (own_group_ == nullptr) own_group_ = NewGroup(MPP_BUFFER_TYPE_DRM, MPP_BUFFER_INTERNAL);
    return own_group_;
  }

  // The stamp of the next picture out: the smallest pending unit stamp, else what libavcodec
  // carried through; -1 when there is none.
  int64_t TakeOutputPts(const AVFrame* picture) {
    if (!unit_pts_.empty()) {
      const int64_t pts = unit_pts_.top();
      unit_pts_.pop();
      return pts;
    }
    const int64_t pts = picture->best_effort_timestamp != AV_NOPTS_VALUE
                            ? picture->best_effort_timestamp
                            : picture->pts;
    return pts == AV_NOPTS_VALUE ? -1 : pts;
  }

  void ResetParser() {
    if (!parser_) return;
    parser_.reset(av_parser_init(parse_ctx_->codec_id));
    parsed_in_ = 0;
    parsed_out_ = 0;
    last_chunk_ = 0;
    whole_run_ = 0;
  }

  // Split-parse mode: cuts a chunk of the caller's bytes into access units and queues them. The
  // parser ends a unit only when it sees the first bytes of the next one, so each picture waits
  // for the next chunk. A caller whose chunks are whole access units (a demuxer's packets) would
  // lose a frame period to that: once the parser has cut several chunks in a row exactly at
  // their edges, chunks that hold one whole picture are queued as they come. A chunk that does
  // not (it holds more than one picture, starts inside one, or is a buffer-full) hands the
  // cutting back to the parser, from a clean state. One that starts inside a picture shows that
  // the caller's chunks are pieces of a byte stream (a pipe's reads) that only happened to end at
  // pictures: the picture queued last was not whole, and the parser keeps the cutting from then
  // on.
  MPP_RET SplitChunk(const uint8_t* data, size_t size, int64_t pts) {
    if (size == 0) return MPP_OK;
    const bool hevc = coding_ == MPP_VIDEO_CodingHEVC;
    if (whole_chunks_ || skip_to_unit_) {
      const AccessUnitShape shape = ScanAccessUnits(data, size, hevc);
      if (whole_chunks_ && MayBeWholePicture(shape, size)) {
        QueueWhole(data, size, pts, shape.idr);
        return MPP_OK;
      }
      if (whole_chunks_) {
        whole_chunks_ = false;
        ResetParser();
        const bool starts_inside = shape.first_unit > 0;
        if (starts_inside) byte_stream_ = true;
        if (starts_inside && ResumeCutPicture()) return Parse(data, size, pts, nullptr, nullptr);
        last_whole_.clear();
      }
      // The bytes before the first unit that starts here belong to a picture that cannot be
      // completed: they are dropped.
      data += shape.first_unit;
      size -= shape.first_unit;
      skip_to_unit_ = size == 0;
    }
    if (size == 0) return MPP_OK;
    const uint64_t chunk_start = parsed_in_;
    int units = 0;
    int last_unit = 0;
    const MPP_RET ret = Parse(data, size, pts, &units, &last_unit);
    if (ret != MPP_OK) return ret;
    // The parser cut exactly the previous chunk, and holds exactly this one.
    const bool cut_at_edges =
        units == 1 && static_cast<size_t>(last_unit) == last_chunk_ && parsed_out_ == chunk_start;
    whole_run_ = cut_at_edges ? whole_run_ + 1 : 0;
    last_chunk_ = size;
    if (!byte_stream_ && whole_run_ >= kWholeChunkRun) {
      const AccessUnitShape shape = ScanAccessUnits(data, size, hevc);
      if (MayBeWholePicture(shape, size)) {
        ResetParser();  // drops its copy of this chunk, which goes to the decoder whole instead
        whole_chunks_ = true;
        QueueWhole(data, size, pts, shape.idr);
      }
    }
    return MPP_OK;
  }

  // Runs bytes through the parser and queues the units it cuts; counts them and the size of the
  // last when asked.
  MPP_RET Parse(const uint8_t* data, size_t size, int64_t pts, int* units, int* last_unit) {
    for (size_t left = size; left > 0;) {
      uint8_t* unit = nullptr;
      int unit_size = 0;
      const int chunk = static_cast<int>(std::min<size_t>(left, INT_MAX / 2));
      const int used = av_parser_parse2(parser_.get(), parse_ctx_.get(), &unit, &unit_size, data,
                                        chunk, pts, AV_NOPTS_VALUE, 0);
      if (used < 0) return MPP_ERR_STREAM;
      data += used;
      left -= static_cast<size_t>(used);
      parsed_in_ += static_cast<uint64_t>(used);
      if (unit_size > 0) {
        parsed_out_ += static_cast<uint64_t>(unit_size);
        if (units != nullptr) ++*units;
        if (last_unit != nullptr) *last_unit = unit_size;
        QueueUnit(unit, unit_size, parser_->pts);
      }
    }
    return MPP_OK;
  }

  // Queues a chunk taken for one whole picture, and keeps its bytes in case the next chunk shows
  // that it was not.
  void QueueWhole(const uint8_t* data, size_t size, int64_t pts, bool idr) {
    QueueUnit(data, static_cast<int>(size), pts);
    last_whole_.assign(data, data + size);
    last_whole_pts_ = pts;
    last_whole_seq_ = queued_;
    last_whole_idr_ = idr;
  }

  // The chunk queued last as a whole picture was only its first part; the next chunk goes on with
  // it. Feeds the part to the (reset) parser again, so that it cuts the picture whole, when the
  // picture can still be decoded right: the decoder thread has not started on the part (it is
  // taken back, and keeps its stamp), or it is an IDR picture, which needs nothing decoded before
  // it (the decoder drains and starts afresh at it; the picture decoded from the part has come
  // out flagged). Otherwise the pictures until the next key picture refer to one decoded from a
  // part, and are flagged; the caller's rest of that picture is dropped. True when fed again.
  bool ResumeCutPicture() {
    if (last_whole_.empty()) return false;
    bool taken_back = false;
    {
      velkor::MutexLock lock(mutex_);
      if (!queue_.empty() && queue_.back().seq == last_whole_seq_) {
        queue_.back().bytes.clear();
        queue_.back().skip = true;
        taken_back = true;
      }
    }
    std::vector<uint8_t> part;
    part.swap(last_whole_);
    if (!taken_back && !last_whole_idr_) {
      refs_broken_next_unit_ = true;
      return false;
    }
    restart_next_unit_ = !taken_back;
    Parse(part.data(), part.size(), taken_back ? AV_NOPTS_VALUE : last_whole_pts_, nullptr,
          nullptr);
    return true;
  }

  // Hands a copy of one access unit to the decoder thread (the bytes belong to the caller or
  // the parser). Its stamp joins the stamps waiting for pictures.
  void QueueUnit(const uint8_t* data, int size, int64_t pts) {
    if (pts != AV_NOPTS_VALUE) {
      unit_pts_.push(pts);
      if (unit_pts_.size() > kMaxPendingPts) unit_pts_.pop();  // units that gave no picture
    }
    QueuedUnit unit;
    unit.bytes.assign(data, data + size);
    unit.pts = pts;
    unit.seq = ++queued_;
    unit.restart = restart_next_unit_;
    unit.refs_broken = refs_broken_next_unit_;
    restart_next_unit_ = false;
    refs_broken_next_unit_ = false;
    {
      velkor::MutexLock lock(mutex_);
      queue_.push_back(std::move(unit));
    }
    work_cv_.notify_one();
  }

  // End of stream: flushes the parser, has the decoder thread drain and flush the decoder, and
  // releases every picture; the last one is marked once the drain is done.
  void Drain() {
    if (split_parse_) {
      uint8_t* unit = nullptr;
      int unit_size = 0;
      av_parser_parse2(parser_.get(), parse_ctx_.get(), &unit, &unit_size, nullptr, 0,
                       AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
      if (unit_size > 0) QueueUnit(unit, unit_size, parser_->pts);
    }
    QueuedUnit drain;
    drain.drain = true;
    drain.seq = ++queued_;
    {
      velkor::MutexLock lock(mutex_);
      queue_.push_back(std::move(drain));
    }
    work_cv_.notify_one();
    ResetParser();
    release_seq_ = queued_;
    drain_seq_ = queued_;
  }

  // Caller's thread: waits (bounded) until the decoder thread has done every unit whose pictures
  // must be handed out, and for a paced caller (shorter) the unit cut last, and moves the
  // pictures of the units done to the pending queue.
  void CollectDecoded() {
    velkor::MutexLock lock(mutex_);
    const Clock::time_point unit_deadline = Clock::now() + kMaxUnitWait;
    while (done_seq_ < release_seq_ && lock.WaitUntil(done_cv_, unit_deadline)) {
    }
    const uint64_t last = std::max(release_seq_, in_flight_seq_);
    if (last > release_seq_) {
      const Clock::time_point in_flight_deadline = Clock::now() + kMaxInFlightWait;
      while (done_seq_ < last && lock.WaitUntil(done_cv_, in_flight_deadline)) {
      }
    }
    while (!decoded_.empty() && decoded_.front().seq <= last) {
      pending_.push_back(std::move(decoded_.front().picture));
      decoded_.pop_front();
    }
    if (drain_seq_ != 0 && done_seq_ >= drain_seq_) {
      if (pending_.empty()) {
        eos_frame_due_ = true;
      } else {
        pending_.back().eos = true;
      }
      drain_seq_ = 0;
    }
  }

  // The decoder thread: decodes the queued units in order. A unit the decoder rejects is
  // dropped: the following pictures come out concealed and flagged by libavcodec.
  void DecodeLoop() {
    velkor::MutexLock lock(mutex_);
    for (;;) {
      while (!stop_ && queue_.empty()) lock.Wait(work_cv_);
      if (stop_) return;
      QueuedUnit unit = std::move(queue_.front());
      queue_.pop_front();
      busy_ = true;
      lock.Unlock();
      codec_owner_.Claim();
      std::vector<AvFramePtr> pictures;
      if (unit.drain || unit.restart) {
        if (avcodec_send_packet(avctx_.get(), nullptr) == 0) ReceiveAll(&pictures);
        avcodec_flush_buffers(avctx_.get());
      }
      if (unit.refs_broken) refs_broken_ = true;
      if (!unit.drain && !unit.skip) {
        AVPacket* pkt = packet_.get();
        pkt->data = unit.bytes.data();
        pkt->size = static_cast<int>(unit.bytes.size());
        pkt->pts = unit.pts;
        pkt->dts = AV_NOPTS_VALUE;
        int ret = avcodec_send_packet(avctx_.get(), pkt);
        if (ret == AVERROR(EAGAIN)) {
          ReceiveAll(&pictures);
          ret = avcodec_send_packet(avctx_.get(), pkt);
        }
        pkt->data = nullptr;
        pkt->size = 0;
        ReceiveAll(&pictures);
      }
      lock.Lock();
      Group* group = queue_.empty() ? write_group_ : nullptr;  // nothing else to do: write ahead
      const Layout layout = write_layout_;
      lock.Unlock();
      std::vector<PendingPicture> done;
      for (AvFramePtr& frame : pictures) {
        if (IsKeyPicture(frame.get())) {
          refs_broken_ = false;
        } else if (refs_broken_) {
          frame->flags |= AV_FRAME_FLAG_CORRUPT;  // it refers to a picture decoded from a part
        }
        PendingPicture picture;
        if (group != nullptr && LayoutOf(frame.get()).SameAs(layout)) {
          WriteAhead(frame.get(), layout, group, &picture);
        }
        picture.frame = std::move(frame);
        done.push_back(std::move(picture));
      }
      codec_owner_.Release();
      lock.Lock();
      for (PendingPicture& picture : done) decoded_.push_back({std::move(picture), unit.seq});
      done_seq_ = unit.seq;
      busy_ = false;
      done_cv_.notify_all();
    }
  }

  // Decoder thread: writes a picture into a buffer of the caller's group; leaves it to the
  // caller's thread when the group has no buffer free.
  static void WriteAhead(const AVFrame* frame, const Layout& layout, Group* group,
                         PendingPicture* picture) {
    Buffer* buffer = nullptr;
    if (BufferGet(group, &buffer, layout.buf_size) != MPP_OK) return;
    picture->written.reset(buffer);
    picture->errinfo = WritePicture(frame, layout, buffer);
  }

  // Either thread: writes a picture into its output buffer; the frame's errinfo (1 when the
  // picture could not be written).
  static uint32_t WritePicture(const AVFrame* frame, const Layout& layout, Buffer* buffer) {
    return ConvertInto(frame, layout, buffer->ptr) ? ErrinfoOf(frame) : 1;
  }

  void ReceiveAll(std::vector<AvFramePtr>* pictures) REQUIRES(codec_owner_) {
    for (;;) {
      AvFramePtr frame(av_frame_alloc());
      if (!frame || avcodec_receive_frame(avctx_.get(), frame.get()) < 0) return;
      pictures->push_back(std::move(frame));
    }
  }

  MppCodingType coding_ = MPP_VIDEO_CodingUnused;
  // The codec and its packet belong to the decoder thread while it decodes a unit (busy_, set
  // and cleared under mutex_), and to the caller's thread only where nothing is queued and
  // busy_ is clear: in Open before the decoder thread starts, and in Reset under mutex_.
  velkor::ThreadRole codec_owner_;
  AvCodecContextPtr avctx_ GUARDED_BY(codec_owner_);
  AvPacketPtr packet_ GUARDED_BY(codec_owner_);
  // Pictures out are flagged until a key picture.
  bool refs_broken_ GUARDED_BY(codec_owner_) = false;
  AvParserPtr parser_;
  AvCodecContextPtr parse_ctx_;  // caller's thread: the parser's context
  // Caller's thread, split-parse mode: bytes into the parser and out of it in units since it was
  // last reset, the size of the chunk put last, how many chunks in a row the parser cut exactly
  // at their edges, and whether chunks are now taken as whole access units.
  uint64_t parsed_in_ = 0;
  uint64_t parsed_out_ = 0;
  size_t last_chunk_ = 0;
  int whole_run_ = 0;
  bool whole_chunks_ = false;
  bool skip_to_unit_ = false;  // dropping bytes up to the next unit start
  // Caller's thread, split-parse mode: the chunks have shown to be pieces of a byte stream, so
  // none is taken for a whole picture again (until a reset).
  bool byte_stream_ = false;
  // Caller's thread: the chunk queued last as a whole picture, its stamp, unit number and
  // whether it is an IDR picture; and what the next unit queued is to tell the decoder thread.
  std::vector<uint8_t> last_whole_;
  int64_t last_whole_pts_ = AV_NOPTS_VALUE;
  uint64_t last_whole_seq_ = 0;
  bool last_whole_idr_ = false;
  bool restart_next_unit_ = false;
  bool refs_broken_next_unit_ = false;
  std::deque<PendingPicture> pending_;  // caller's thread: pictures ready to hand out
  // Time stamps of the units sent, smallest first. Pictures leave in display order, which with
  // B-frames differs from the order units arrive in: each picture takes the smallest pending
  // stamp, so the stamps of the pictures rise like the arrival times of the units did.
  std::priority_queue<int64_t, std::vector<int64_t>, std::greater<int64_t>> unit_pts_;
  static constexpr size_t kMaxPendingPts = 64;
  bool have_layout_ = false;
  Layout layout_;
  bool awaiting_ack_ = false;
  bool eos_frame_due_ = false;
  // The caller's; not owned. The caller's thread only: Control replaces it holding mutex_ after
  // any write ahead into the old group has ended (write_group_ is what the decoder thread uses).
  Group* ext_group_ = nullptr;
  Group* own_group_ = nullptr;  // created on demand when the caller gives no group

  // The decoder thread. Units are numbered in the order they are cut (1, 2, ...).
  struct QueuedUnit {
    std::vector<uint8_t> bytes;
    int64_t pts = AV_NOPTS_VALUE;
    uint64_t seq = 0;
    bool drain = false;        // end of stream: drain and flush the decoder
    bool restart = false;      // drain and flush the decoder first, then decode this unit
    bool refs_broken = false;  // pictures from here to the next key picture are flagged
    bool skip = false;         // taken back by the caller's thread before it was decoded
  };
  struct DecodedPicture {
    PendingPicture picture;
    uint64_t seq;  // the unit whose decoding gave it out
  };
  uint64_t queued_ = 0;  // caller's thread: units queued so far
  using Clock = std::chrono::steady_clock;
  uint64_t release_seq_ = 0;      // caller's thread: pictures of units up to this one must go out
  uint64_t in_flight_seq_ = 0;    // caller's thread: for a paced caller, the unit cut last
  Clock::time_point idle_since_;  // caller's thread: the last get that found nothing; 0 after a put
  uint64_t drain_seq_ = 0;        // caller's thread: the end of stream under way, 0 when none
  // Shared by the caller's thread and the decoder thread.
  velkor::Mutex mutex_;
  std::condition_variable work_cv_;  // units queued, or stop
  std::condition_variable done_cv_;  // a unit done
  std::deque<QueuedUnit> queue_ GUARDED_BY(mutex_);
  std::deque<DecodedPicture> decoded_ GUARDED_BY(mutex_);
  // Pictures of this layout may be written ahead into this group (the caller's); null: not now.
  Layout write_layout_ GUARDED_BY(mutex_);
  Group* write_group_ GUARDED_BY(mutex_) = nullptr;
  uint64_t done_seq_ GUARDED_BY(mutex_) = 0;  // last unit the decoder thread finished
  bool busy_ GUARDED_BY(mutex_) = false;      // a unit is being decoded, outside the mutex
  bool stop_ GUARDED_BY(mutex_) = false;
  std::thread worker_;  // last: started by Open once everything above exists
};

}  // namespace

DecoderPtr CreateStreamDecoder(MppCodingType coding, MPP_RET* ret) {
  auto* dec = new StreamDecoder;
  DecoderPtr owner(dec);
  *ret = dec->Open(coding);
  if (*ret != MPP_OK) owner.reset();
  return owner;
}

}  // namespace mpp_standin
