// The media process platform stand-in at its C interface: buffers and groups, the decoder's
// info-change handshake and external group, the MJPEG task ports, the encoder's configuration
// checks, and bad input.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "platform/annexb/annexb.h"
#include "platform/mpp/mpp_test_control.h"
#include "tests/support/codec_media.h"
#include "tests/support/process.h"
#include <rockchip/rk_mpi.h>

namespace {

class MppStandinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mpp_test_reset();
    live_ = mpp_test_live_buffers();
  }
  void TearDown() override {
    EXPECT_EQ(mpp_test_live_buffers(), live_) << "buffers leaked";
    mpp_test_reset();
  }
  int live_ = 0;
};

TEST_F(MppStandinTest, DrmBuffersAreSharedMemoryWithRealDescriptors) {
  MppBufferGroup group = nullptr;
  ASSERT_EQ(mpp_buffer_group_get_internal(&group, MPP_BUFFER_TYPE_DRM), MPP_OK);
  MppBuffer buffer = nullptr;
  ASSERT_EQ(mpp_buffer_get(group, &buffer, 10000), MPP_OK);
  EXPECT_EQ(mpp_buffer_get_size(buffer), 10000u);
  const int fd = dup(mpp_buffer_get_fd(buffer));
  ASSERT_GE(fd, 0);
  struct stat st;
  ASSERT_EQ(fstat(fd, &st), 0);
  EXPECT_EQ(st.st_size, 10000);
  auto* mapped =
      static_cast<uint8_t*>(mmap(nullptr, 10000, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
  ASSERT_NE(mapped, MAP_FAILED);
  const char text[] = "through the descriptor";
  std::memcpy(mapped + 100, text, sizeof(text));
  char back[sizeof(text)];
  ASSERT_EQ(mpp_buffer_read(buffer, 100, back, sizeof(back)), MPP_OK);
  EXPECT_STREQ(back, text);
  EXPECT_EQ(
      std::memcmp(static_cast<uint8_t*>(mpp_buffer_get_ptr(buffer)) + 100, text, sizeof(text)), 0);
  EXPECT_EQ(mpp_buffer_write(buffer, 9990, text, sizeof(text)), MPP_ERR_VALUE) << "past the end";
  munmap(mapped, 10000);
  close(fd);
  mpp_buffer_put(buffer);
  mpp_buffer_group_put(group);
}

TEST_F(MppStandinTest, LimitedGroupReusesBuffersAndRefusesMore) {
  MppBufferGroup group = nullptr;
  ASSERT_EQ(mpp_buffer_group_get_internal(&group, MPP_BUFFER_TYPE_DRM), MPP_OK);
  ASSERT_EQ(mpp_buffer_group_limit_config(group, 4096, 2), MPP_OK);
  MppBuffer a = nullptr, b = nullptr, c = nullptr;
  ASSERT_EQ(mpp_buffer_get(group, &a, 4096), MPP_OK);
  ASSERT_EQ(mpp_buffer_get(group, &b, 1000), MPP_OK);
  EXPECT_EQ(mpp_buffer_get(group, &c, 4096), MPP_ERR_BUFFER_FULL);
  EXPECT_EQ(mpp_buffer_get(group, &c, 8192), MPP_ERR_VALUE) << "larger than the limit";
  void* a_ptr = mpp_buffer_get_ptr(a);
  mpp_buffer_put(a);
  EXPECT_EQ(mpp_buffer_group_unused(group), 1u);
  ASSERT_EQ(mpp_buffer_get(group, &c, 4096), MPP_OK);
  EXPECT_EQ(mpp_buffer_get_ptr(c), a_ptr) << "a released buffer is reused";
  // A held buffer survives clearing and putting its group, and is freed on release.
  mpp_buffer_put(c);
  ASSERT_EQ(mpp_buffer_group_clear(group), MPP_OK);
  ASSERT_EQ(mpp_buffer_group_put(group), MPP_OK);
  std::memset(mpp_buffer_get_ptr(b), 1, 1000);
  mpp_buffer_put(b);
}

// Drives a decoder context the way the board library is used: put chunks, answer the info
// change, collect pictures.
class DecodeDriver {
 public:
  explicit DecodeDriver(MppCodingType coding, bool split = true) {
    EXPECT_EQ(mpp_create(&ctx_, &mpi_), MPP_OK);
    EXPECT_EQ(mpp_init(ctx_, MPP_CTX_DEC, coding), MPP_OK);
    MppDecCfg cfg = nullptr;
    mpp_dec_cfg_init(&cfg);
    mpi_->control(ctx_, MPP_DEC_GET_CFG, cfg);
    mpp_dec_cfg_set_u32(cfg, "base:split_parse", split ? 1 : 0);
    EXPECT_EQ(mpi_->control(ctx_, MPP_DEC_SET_CFG, cfg), MPP_OK);
    mpp_dec_cfg_deinit(cfg);
  }
  ~DecodeDriver() {
    mpp_destroy(ctx_);
    if (group_ != nullptr) mpp_buffer_group_put(group_);
  }

  MPP_RET Put(const uint8_t* data, size_t size, bool eos) {
    MppPacket packet = nullptr;
    mpp_packet_init(&packet, const_cast<uint8_t*>(data), size);
    if (eos) mpp_packet_set_eos(packet);
    const MPP_RET ret = mpi_->decode_put_packet(ctx_, packet);
    mpp_packet_deinit(&packet);
    return ret;
  }
  MppFrame Get() {
    MppFrame frame = nullptr;
    EXPECT_EQ(mpi_->decode_get_frame(ctx_, &frame), MPP_OK);
    return frame;
  }
  void Acknowledge(size_t buf_size) {
    if (group_ == nullptr) {
      ASSERT_EQ(mpp_buffer_group_get_internal(&group_, MPP_BUFFER_TYPE_DRM), MPP_OK);
      ASSERT_EQ(mpi_->control(ctx_, MPP_DEC_SET_EXT_BUF_GROUP, group_), MPP_OK);
    }
    ASSERT_EQ(mpp_buffer_group_limit_config(group_, buf_size, 12), MPP_OK);
    ASSERT_EQ(mpi_->control(ctx_, MPP_DEC_SET_INFO_CHANGE_READY, nullptr), MPP_OK);
  }
  MppCtx ctx() const { return ctx_; }
  MppApi* mpi() const { return mpi_; }
  MppBufferGroup group() const { return group_; }

 private:
  MppCtx ctx_ = nullptr;
  MppApi* mpi_ = nullptr;
  MppBufferGroup group_ = nullptr;
};

TEST_F(MppStandinTest, DecoderAnnouncesTheStreamBeforeAnyPictureAndWaitsForTheAnswer) {
  testing_support::TempDir dir;
  ASSERT_TRUE(testing_support::Ffmpeg({"-f", "lavfi", "-i", testing_support::Source(100, 60, 4),
                                       "-c:v", "libx264", "-pix_fmt", "yuv422p", "-f", "h264",
                                       dir.File("s.h264")}));
  const std::vector<uint8_t> stream = testing_support::ReadBytes(dir.File("s.h264"));
  DecodeDriver d(MPP_VIDEO_CodingAVC);
  ASSERT_EQ(d.Put(stream.data(), stream.size(), true), MPP_OK);
  MppFrame info = d.Get();
  ASSERT_NE(info, nullptr);
  EXPECT_TRUE(mpp_frame_get_info_change(info));
  EXPECT_EQ(mpp_frame_get_buffer(info), nullptr);
  EXPECT_EQ(mpp_frame_get_width(info), 100u);
  EXPECT_EQ(mpp_frame_get_height(info), 60u);
  EXPECT_EQ(mpp_frame_get_hor_stride(info), 112u);
  EXPECT_EQ(mpp_frame_get_ver_stride(info), 64u);
  EXPECT_EQ(mpp_frame_get_fmt(info), MPP_FMT_YUV422SP) << "4:2:2 sources stay 4:2:2";
  const size_t buf_size = mpp_frame_get_buf_size(info);
  EXPECT_EQ(buf_size, 112u * 64 * 2);
  mpp_frame_deinit(&info);
  EXPECT_EQ(d.Get(), nullptr) << "no picture before the answer";
  d.Acknowledge(buf_size);
  int pictures = 0;
  std::set<void*> memories;
  for (;;) {
    MppFrame frame = d.Get();
    ASSERT_NE(frame, nullptr);
    MppBuffer buffer = mpp_frame_get_buffer(frame);
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(mpp_buffer_get_size(buffer), buf_size) << "a buffer of the external group";
    memories.insert(mpp_buffer_get_ptr(buffer));
    ++pictures;
    const bool eos = mpp_frame_get_eos(frame);
    mpp_frame_deinit(&frame);
    if (eos) break;
  }
  EXPECT_EQ(pictures, 4);
  // As on the board, each picture was released before the next came, and still each came in a
  // buffer of its own: the pool's buffers go out in turn.
  EXPECT_EQ(memories.size(), 4u) << "pictures handed out in the same buffer";
  EXPECT_EQ(mpp_buffer_group_unused(d.group()), 4u) << "every buffer back in the group";
}

// An H.264 stream of `count` pictures, one slice each, every picture behind an access unit
// delimiter, an IDR picture every `gop`; and where each picture's unit starts (the last entry is
// the end of the stream).
struct DelimitedStream {
  std::vector<uint8_t> bytes;
  std::vector<size_t> starts;
};
DelimitedStream MakeDelimitedStream(const testing_support::TempDir& dir, int count, int gop,
                                    int width = 96, int height = 64, int qp = 23) {
  DelimitedStream s;
  const std::string path = dir.File("delimited.h264");
  EXPECT_TRUE(
      testing_support::Ffmpeg({"-f", "lavfi", "-i", testing_support::Source(width, height, count),
                               "-c:v", "libx264", "-bf", "0", "-g", std::to_string(gop), "-qp",
                               std::to_string(qp), "-x264-params", "aud=1", "-f", "h264", path}));
  s.bytes = testing_support::ReadBytes(path);
  s.starts = annexb::AccessUnitStarts(s.bytes.data(), s.bytes.size());
  EXPECT_EQ(s.starts.size(), size_t(count) + 1);
  return s;
}

// Takes every frame the decoder has ready; the stamps of the pictures go to `out`, their errinfo
// and their luma rows (without the stride's padding) where asked.
void TakeAll(DecodeDriver& d, std::vector<int64_t>* out, std::vector<uint32_t>* errinfo = nullptr,
             std::vector<std::vector<uint8_t>>* luma = nullptr) {
  for (;;) {
    MppFrame frame = d.Get();
    if (frame == nullptr) return;
    if (mpp_frame_get_info_change(frame)) {
      d.Acknowledge(mpp_frame_get_buf_size(frame));
    } else if (mpp_frame_get_buffer(frame) != nullptr) {
      out->push_back(mpp_frame_get_pts(frame));
      if (errinfo != nullptr) errinfo->push_back(mpp_frame_get_errinfo(frame));
      if (luma != nullptr) {
        const auto* rows =
            static_cast<const uint8_t*>(mpp_buffer_get_ptr(mpp_frame_get_buffer(frame)));
        const size_t width = mpp_frame_get_width(frame), stride = mpp_frame_get_hor_stride(frame);
        std::vector<uint8_t> plane;
        for (size_t y = 0; y < mpp_frame_get_height(frame); ++y) {
          plane.insert(plane.end(), rows + y * stride, rows + y * stride + width);
        }
        luma->push_back(std::move(plane));
      }
    }
    const bool eos = mpp_frame_get_eos(frame) != 0;
    mpp_frame_deinit(&frame);
    if (eos) return;
  }
}

MPP_RET PutStamped(DecodeDriver& d, const uint8_t* data, size_t size, int64_t pts) {
  MppPacket packet = nullptr;
  mpp_packet_init(&packet, const_cast<uint8_t*>(data), size);
  mpp_packet_set_pts(packet, pts);
  const MPP_RET ret = d.mpi()->decode_put_packet(d.ctx(), packet);
  mpp_packet_deinit(&packet);
  return ret;
}

// The decoder works beside its caller. A caller that puts units back to back (a file) gets each
// picture once the next unit is in: it was decoded while the caller handled the one before. A
// caller that waits for its input between puts (a live camera) gets each picture as soon as its
// unit is known to be complete, not one frame period later: when the next unit starts, or, once
// its packets have shown to be whole access units, in the call that put it. A packet cut inside
// a picture never lets that picture out early. Either way: in order, with its own stamp.
TEST_F(MppStandinTest, DecoderHandsOutPicturesOnceDecodedForAPacedCallerAndOneBehindOtherwise) {
  testing_support::TempDir dir;
  const DelimitedStream stream = MakeDelimitedStream(dir, 6, 250);
  ASSERT_FALSE(HasFailure());
  const size_t count = stream.starts.size() - 1;
  struct Case {
    const char* name;
    int gap_ms;        // the caller's wait for its next packet
    bool whole_units;  // one packet per access unit; else each unit in two packets
  };
  for (const Case& c :
       {Case{"back to back, whole units", 0, true}, Case{"back to back, units in halves", 0, false},
        Case{"paced like a live camera, whole units", 15, true},
        Case{"paced like a live camera, units in halves", 15, false}}) {
    SCOPED_TRACE(c.name);
    DecodeDriver d(MPP_VIDEO_CodingAVC);
    std::vector<int64_t> out;
    for (size_t i = 0; i < count; ++i) {
      const size_t begin = stream.starts[i], end = stream.starts[i + 1];
      std::vector<std::pair<size_t, size_t>> packets;
      if (c.whole_units) {
        packets.push_back({begin, end});
      } else {
        const size_t mid = begin + (end - begin) / 2;  // inside the slice
        packets.push_back({begin, mid});
        packets.push_back({mid, end});
      }
      for (const auto& [from, to] : packets) {
        if (c.gap_ms > 0) usleep(c.gap_ms * 1000);
        ASSERT_EQ(PutStamped(d, stream.bytes.data() + from, to - from, 100 + int64_t(i) * 33),
                  MPP_OK);
        TakeAll(d, &out);
        if (!c.whole_units) {
          EXPECT_LE(out.size(), i) << "a picture came out before its unit was complete";
        }
      }
      EXPECT_LE(out.size(), i + 1);
      if (c.gap_ms == 0) {
        EXPECT_GE(out.size() + 2, i + 1) << "picture " << i << " is held back too long";
      } else if (!c.whole_units) {
        EXPECT_EQ(out.size(), i) << "picture " << i << " waited for the next unit";
      } else if (i + 2 >= count) {
        EXPECT_EQ(out.size(), i + 1) << "picture " << i << " waited though its unit came whole";
      }
    }
    ASSERT_EQ(d.Put(nullptr, 0, true), MPP_OK);
    TakeAll(d, &out);
    ASSERT_EQ(out.size(), count) << "the end of the stream drains every picture";
    for (size_t i = 0; i < out.size(); ++i) {
      EXPECT_EQ(out[i], 100 + int64_t(i) * 33) << "picture " << i;
    }
  }
}

// A source whose packets were whole access units and then turn out to be pieces of a byte
// stream: a pipe's reads, which ended at pictures until a large picture came in two reads. The
// first piece is taken for a whole picture and decoded at once. Nothing of the picture is lost
// where it can still be decoded right (an IDR picture is decoded again, whole), no damaged picture
// leaves unflagged (a picture that refers to the damaged one is damaged too), and from then on the
// decoder cuts the units itself instead of taking packets for whole pictures again.
TEST_F(MppStandinTest, DecoderLosesNothingWhenItsPacketsTurnOutToBePiecesOfAByteStream) {
  testing_support::TempDir dir;
  constexpr size_t kCount = 20;
  const DelimitedStream stream = MakeDelimitedStream(dir, kCount, 6);
  ASSERT_FALSE(HasFailure());
  ASSERT_TRUE(
      testing_support::Ffmpeg({"-f", "h264", "-i", dir.File("delimited.h264"), "-f", "rawvideo",
                               "-pix_fmt", "yuv420p", dir.File("reference.yuv")}));
  const std::vector<uint8_t> reference = testing_support::ReadBytes(dir.File("reference.yuv"));
  const size_t luma_bytes = 96 * 64, picture_bytes = luma_bytes * 3 / 2;
  ASSERT_EQ(reference.size(), kCount * picture_bytes);
  auto stamp = [](size_t i) { return 100 + int64_t(i) * 33; };
  struct Case {
    const char* name;
    size_t cut;          // the picture that comes in two packets
    size_t first_clean;  // pictures from `cut` up to this one may come out flagged only
  };
  for (const Case& c : {Case{"an IDR picture is cut", 6, 6},
                        Case{"a picture that refers to others is cut", 7, 12}}) {
    SCOPED_TRACE(c.name);
    DecodeDriver d(MPP_VIDEO_CodingAVC);
    std::vector<int64_t> out;
    std::vector<uint32_t> errinfo;
    std::vector<std::vector<uint8_t>> luma;
    for (size_t i = 0; i < kCount; ++i) {
      const size_t begin = stream.starts[i], end = stream.starts[i + 1];
      usleep(15000);  // paced, so a picture taken for whole leaves in the call that put it
      if (i == c.cut) {
        const size_t mid = begin + (end - begin) / 2;  // inside the slice
        ASSERT_EQ(PutStamped(d, stream.bytes.data() + begin, mid - begin, stamp(i)), MPP_OK);
        TakeAll(d, &out, &errinfo, &luma);
        ASSERT_EQ(PutStamped(d, stream.bytes.data() + mid, end - mid, stamp(i)), MPP_OK);
      } else {
        ASSERT_EQ(PutStamped(d, stream.bytes.data() + begin, end - begin, stamp(i)), MPP_OK);
      }
      TakeAll(d, &out, &errinfo, &luma);
      if (i + 1 == c.cut) {
        ASSERT_EQ(out.size(), i + 1) << "the packets so far are not yet taken for whole pictures";
      } else if (i > c.cut) {
        ASSERT_FALSE(out.empty());
        EXPECT_LT(out.back(), stamp(i)) << "packet " << i << " was taken for a whole picture";
      }
    }
    ASSERT_EQ(d.Put(nullptr, 0, true), MPP_OK);
    TakeAll(d, &out, &errinfo, &luma);
    std::vector<bool> clean(kCount, false);
    for (size_t k = 0; k < out.size(); ++k) {
      const int64_t i = (out[k] - 100) / 33;
      ASSERT_TRUE(i >= 0 && size_t(i) < kCount && out[k] == stamp(size_t(i))) << "stamp " << out[k];
      if (k > 0) {
        EXPECT_GE(out[k], out[k - 1]) << "pictures in order";
      }
      // A picture that refers to others, decoded from its first piece, may have left before the
      // rest came; the decoder flags it where it notices the missing part.
      if (errinfo[k] != 0 || (size_t(i) == c.cut && c.cut != c.first_clean)) continue;
      const auto expected = reference.begin() + i * picture_bytes;
      EXPECT_TRUE(luma[k].size() == luma_bytes &&
                  std::equal(luma[k].begin(), luma[k].end(), expected))
          << "picture " << i << " is damaged but not flagged";
      clean[size_t(i)] = true;
    }
    for (size_t i = 0; i < kCount; ++i) {
      if (i < c.cut || i >= c.first_clean) {
        EXPECT_TRUE(clean[i]) << "picture " << i << " was lost";
      }
    }
  }
}

// A tool writing the stream into a pipe writes each large picture a buffer-full (32 KiB) at a
// time, and a reader gets the pieces as they come: a buffer-full is never taken for a whole
// picture, so every picture comes out whole and unflagged.
TEST_F(MppStandinTest, DecoderTakesNoBufferFullOfAPipeForAWholePicture) {
  testing_support::TempDir dir;
  constexpr size_t kCount = 12;
  const DelimitedStream stream = MakeDelimitedStream(dir, kCount, 6, 960, 540, 10);
  ASSERT_FALSE(HasFailure());
  ASSERT_GT(stream.starts[7] - stream.starts[6], size_t(32768)) << "the IDR picture needs pieces";
  ASSERT_LT(stream.starts[6] - stream.starts[5], size_t(32768)) << "the others come whole";
  ASSERT_TRUE(
      testing_support::Ffmpeg({"-f", "h264", "-i", dir.File("delimited.h264"), "-f", "rawvideo",
                               "-pix_fmt", "yuv420p", dir.File("reference.yuv")}));
  const std::vector<uint8_t> reference = testing_support::ReadBytes(dir.File("reference.yuv"));
  const size_t luma_bytes = 960 * 540, picture_bytes = luma_bytes * 3 / 2;
  ASSERT_EQ(reference.size(), kCount * picture_bytes);
  DecodeDriver d(MPP_VIDEO_CodingAVC);
  std::vector<int64_t> out;
  std::vector<uint32_t> errinfo;
  std::vector<std::vector<uint8_t>> luma;
  for (size_t i = 0; i < kCount; ++i) {
    for (size_t from = stream.starts[i]; from < stream.starts[i + 1]; from += 32768) {
      const size_t to = std::min(from + 32768, stream.starts[i + 1]);
      usleep(15000);  // paced
      ASSERT_EQ(PutStamped(d, stream.bytes.data() + from, to - from, 100 + int64_t(i) * 33),
                MPP_OK);
      TakeAll(d, &out, &errinfo, &luma);
    }
  }
  ASSERT_EQ(d.Put(nullptr, 0, true), MPP_OK);
  TakeAll(d, &out, &errinfo, &luma);
  ASSERT_EQ(out.size(), kCount);
  for (size_t i = 0; i < kCount; ++i) {
    EXPECT_EQ(out[i], 100 + int64_t(i) * 33);
    EXPECT_EQ(errinfo[i], 0u) << "picture " << i;
    EXPECT_TRUE(luma[i].size() == luma_bytes &&
                std::equal(luma[i].begin(), luma[i].end(), reference.begin() + i * picture_bytes))
        << "picture " << i << " is damaged";
  }
}

TEST_F(MppStandinTest, DecoderSurvivesGarbageAndDecodesAfterIt) {
  testing_support::TempDir dir;
  ASSERT_TRUE(testing_support::Ffmpeg({"-f", "lavfi", "-i", testing_support::Source(64, 48, 3),
                                       "-c:v", "libx265", "-x265-params", "log-level=error", "-f",
                                       "hevc", dir.File("s.hevc")}));
  const std::vector<uint8_t> stream = testing_support::ReadBytes(dir.File("s.hevc"));
  std::vector<uint8_t> garbage(50000);
  for (size_t i = 0; i < garbage.size(); ++i) garbage[i] = uint8_t((i * 2654435761u) >> 13);
  for (size_t i = 0; i < garbage.size(); i += 977) {
    garbage[i] = 0;  // sprinkle start codes
    if (i + 2 < garbage.size()) {
      garbage[i + 1] = 0;
      garbage[i + 2] = 1;
    }
  }
  DecodeDriver d(MPP_VIDEO_CodingHEVC);
  ASSERT_EQ(d.Put(garbage.data(), garbage.size(), true), MPP_OK);
  for (int i = 0; i < 100; ++i) {
    MppFrame frame = d.Get();
    if (frame == nullptr) break;
    if (mpp_frame_get_info_change(frame)) d.Acknowledge(mpp_frame_get_buf_size(frame));
    mpp_frame_deinit(&frame);
  }
  ASSERT_EQ(d.Put(stream.data(), stream.size(), true), MPP_OK);
  int pictures = 0;
  for (int i = 0; i < 100; ++i) {
    MppFrame frame = d.Get();
    if (frame == nullptr) break;
    if (mpp_frame_get_info_change(frame)) {
      d.Acknowledge(mpp_frame_get_buf_size(frame));
    } else if (mpp_frame_get_buffer(frame) != nullptr && mpp_frame_get_errinfo(frame) == 0) {
      ++pictures;
    }
    mpp_frame_deinit(&frame);
  }
  EXPECT_EQ(pictures, 3);
}

TEST_F(MppStandinTest, MjpegTaskPortsCarryPacketAndFrame) {
  testing_support::TempDir dir;
  ASSERT_TRUE(
      testing_support::Ffmpeg({"-f", "lavfi", "-i", testing_support::Source(96, 64, 1), "-pix_fmt",
                               "yuvj420p", "-frames:v", "1", dir.File("p.jpg")}));
  std::vector<uint8_t> jpeg = testing_support::ReadBytes(dir.File("p.jpg"));
  DecodeDriver d(MPP_VIDEO_CodingMJPEG, false);
  MppApi* mpi = d.mpi();
  MppBuffer out_buf = nullptr;
  ASSERT_EQ(mpp_buffer_get(nullptr, &out_buf, 96 * 64 * 2), MPP_OK);
  MppFrame frame = nullptr;
  ASSERT_EQ(mpp_frame_init(&frame), MPP_OK);
  mpp_frame_set_buffer(frame, out_buf);
  mpp_buffer_put(out_buf);
  MppPacket packet = nullptr;
  ASSERT_EQ(mpp_packet_init(&packet, jpeg.data(), jpeg.size()), MPP_OK);
  mpp_packet_set_pts(packet, 42);

  EXPECT_EQ(mpi->poll(d.ctx(), MPP_PORT_OUTPUT, MPP_POLL_BLOCK), MPP_ERR_TIMEOUT)
      << "nothing queued: a blocking poll must not hang";
  ASSERT_EQ(mpi->poll(d.ctx(), MPP_PORT_INPUT, MPP_POLL_BLOCK), MPP_OK);
  MppTask task = nullptr;
  ASSERT_EQ(mpi->dequeue(d.ctx(), MPP_PORT_INPUT, &task), MPP_OK);
  ASSERT_NE(task, nullptr);
  mpp_task_meta_set_packet(task, KEY_INPUT_PACKET, packet);
  mpp_task_meta_set_frame(task, KEY_OUTPUT_FRAME, frame);
  ASSERT_EQ(mpi->enqueue(d.ctx(), MPP_PORT_INPUT, task), MPP_OK);
  ASSERT_EQ(mpi->poll(d.ctx(), MPP_PORT_OUTPUT, MPP_POLL_BLOCK), MPP_OK);
  MppTask done = nullptr;
  ASSERT_EQ(mpi->dequeue(d.ctx(), MPP_PORT_OUTPUT, &done), MPP_OK);
  MppFrame got = nullptr;
  ASSERT_EQ(mpp_task_meta_get_frame(done, KEY_OUTPUT_FRAME, &got), MPP_OK);
  EXPECT_EQ(got, frame);
  EXPECT_EQ(mpp_frame_get_errinfo(got), 0u);
  EXPECT_EQ(mpp_frame_get_width(got), 96u);
  EXPECT_EQ(mpp_frame_get_fmt(got), MPP_FMT_YUV420SP);
  EXPECT_EQ(mpp_frame_get_pts(got), 42);
  MppPacket carried = nullptr;
  EXPECT_EQ(mpp_meta_get_packet(mpp_frame_get_meta(got), KEY_INPUT_PACKET, &carried), MPP_OK);
  EXPECT_EQ(carried, packet);
  ASSERT_EQ(mpi->enqueue(d.ctx(), MPP_PORT_OUTPUT, done), MPP_OK);
  // The used task comes back on the input port with its packet, for the caller to release.
  MppTask used = nullptr;
  ASSERT_EQ(mpi->dequeue(d.ctx(), MPP_PORT_INPUT, &used), MPP_OK);
  ASSERT_EQ(used, task);
  MppPacket stored = nullptr;
  ASSERT_EQ(mpp_task_meta_get_packet(used, KEY_INPUT_PACKET, &stored), MPP_OK);
  EXPECT_EQ(stored, packet);
  ASSERT_EQ(mpi->enqueue(d.ctx(), MPP_PORT_INPUT, used), MPP_OK);
  EXPECT_EQ(mpi->enqueue(d.ctx(), MPP_PORT_OUTPUT, used), MPP_ERR_VALUE) << "not an output task";
  mpp_packet_deinit(&packet);
  mpp_frame_deinit(&frame);
}

// The H.264/H.265 decoder has no task ports and the MJPEG decoder no put/get: a caller that uses
// the wrong interface hears so at once, instead of its packets waiting for a picture that never
// comes.
TEST_F(MppStandinTest, EachDecoderRefusesTheOtherInterface) {
  {
    DecodeDriver d(MPP_VIDEO_CodingAVC);
    MppTask task = nullptr;
    EXPECT_EQ(d.mpi()->poll(d.ctx(), MPP_PORT_INPUT, MPP_POLL_BLOCK), MPP_ERR_PERM);
    EXPECT_EQ(d.mpi()->dequeue(d.ctx(), MPP_PORT_INPUT, &task), MPP_ERR_PERM);
    EXPECT_EQ(task, nullptr);
  }
  {
    DecodeDriver d(MPP_VIDEO_CodingMJPEG, false);
    const uint8_t jpeg[] = {0xFF, 0xD8, 0xFF, 0xD9};
    EXPECT_EQ(d.Put(jpeg, sizeof jpeg, false), MPP_ERR_PERM);
    MppFrame frame = nullptr;
    EXPECT_EQ(d.mpi()->decode_get_frame(d.ctx(), &frame), MPP_ERR_PERM);
    EXPECT_EQ(frame, nullptr);
  }
}

TEST_F(MppStandinTest, EncoderRejectsUnknownKeysAndUnusableSizes) {
  MppCtx ctx = nullptr;
  MppApi* mpi = nullptr;
  ASSERT_EQ(mpp_create(&ctx, &mpi), MPP_OK);
  ASSERT_EQ(mpp_init(ctx, MPP_CTX_ENC, MPP_VIDEO_CodingAVC), MPP_OK);
  MppEncCfg cfg = nullptr;
  ASSERT_EQ(mpp_enc_cfg_init(&cfg), MPP_OK);
  EXPECT_EQ(mpp_enc_cfg_set_s32(cfg, "rc:no_such_key", 1), MPP_NOK);
  MppPacket header = nullptr;
  std::vector<uint8_t> storage(256);
  mpp_packet_init(&header, storage.data(), storage.size());
  EXPECT_NE(mpi->control(ctx, MPP_ENC_GET_HDR_SYNC, header), MPP_OK) << "not configured yet";
  struct Size {
    int w, h, hs, vs;
  };
  for (const Size& s : {Size{0, 64, 16, 64}, Size{63, 64, 64, 64}, Size{64, 64, 32, 64}}) {
    mpp_enc_cfg_set_s32(cfg, "prep:width", s.w);
    mpp_enc_cfg_set_s32(cfg, "prep:height", s.h);
    mpp_enc_cfg_set_s32(cfg, "prep:hor_stride", s.hs);
    mpp_enc_cfg_set_s32(cfg, "prep:ver_stride", s.vs);
    EXPECT_EQ(mpi->control(ctx, MPP_ENC_SET_CFG, cfg), MPP_ERR_VALUE) << s.w << "x" << s.h;
  }
  // A picture put without configuration, and a get with nothing put, fail rather than hang.
  MppFrame frame = nullptr;
  mpp_frame_init(&frame);
  EXPECT_NE(mpi->encode_put_frame(ctx, frame), MPP_OK);
  MppPacket packet = nullptr;
  EXPECT_EQ(mpi->encode_get_packet(ctx, &packet), MPP_ERR_TIMEOUT);
  EXPECT_EQ(packet, nullptr);
  mpp_frame_deinit(&frame);
  mpp_packet_deinit(&header);
  mpp_enc_cfg_deinit(cfg);
  mpp_destroy(ctx);
}

TEST_F(MppStandinTest, EncoderKeepsOversizedOutputInsteadOfCuttingIt) {
  MppCtx ctx = nullptr;
  MppApi* mpi = nullptr;
  ASSERT_EQ(mpp_create(&ctx, &mpi), MPP_OK);
  ASSERT_EQ(mpp_init(ctx, MPP_CTX_ENC, MPP_VIDEO_CodingMJPEG), MPP_OK);
  MppEncCfg cfg = nullptr;
  mpp_enc_cfg_init(&cfg);
  mpp_enc_cfg_set_s32(cfg, "prep:width", 64);
  mpp_enc_cfg_set_s32(cfg, "prep:height", 64);
  mpp_enc_cfg_set_s32(cfg, "prep:hor_stride", 64);
  mpp_enc_cfg_set_s32(cfg, "prep:ver_stride", 64);
  mpp_enc_cfg_set_s32(cfg, "jpeg:q_factor", 99);
  ASSERT_EQ(mpi->control(ctx, MPP_ENC_SET_CFG, cfg), MPP_OK);
  MppBuffer picture = nullptr, tiny = nullptr;
  ASSERT_EQ(mpp_buffer_get(nullptr, &picture, 64 * 64 * 3 / 2), MPP_OK);
  ASSERT_EQ(mpp_buffer_get(nullptr, &tiny, 16), MPP_OK);
  auto* bytes = static_cast<uint8_t*>(mpp_buffer_get_ptr(picture));
  for (int i = 0; i < 64 * 64 * 3 / 2; ++i) bytes[i] = uint8_t(i * 37);
  MppFrame frame = nullptr;
  mpp_frame_init(&frame);
  mpp_frame_set_width(frame, 64);
  mpp_frame_set_height(frame, 64);
  mpp_frame_set_hor_stride(frame, 64);
  mpp_frame_set_ver_stride(frame, 64);
  mpp_frame_set_buffer(frame, picture);
  MppPacket out = nullptr;
  mpp_packet_init_with_buffer(&out, tiny);
  mpp_meta_set_packet(mpp_frame_get_meta(frame), KEY_OUTPUT_PACKET, out);
  ASSERT_EQ(mpi->encode_put_frame(ctx, frame), MPP_OK);
  MppPacket got = nullptr;
  ASSERT_EQ(mpi->encode_get_packet(ctx, &got), MPP_OK);
  ASSERT_EQ(got, out);
  const auto* pos = static_cast<const uint8_t*>(mpp_packet_get_pos(got));
  const size_t length = mpp_packet_get_length(got);
  ASSERT_GT(length, 16u);
  EXPECT_EQ(pos[0], 0xFF);
  EXPECT_EQ(pos[1], 0xD8);
  EXPECT_EQ(pos[length - 2], 0xFF);
  EXPECT_EQ(pos[length - 1], 0xD9);
  mpp_packet_deinit(&got);
  mpp_frame_deinit(&frame);
  mpp_buffer_put(picture);
  mpp_buffer_put(tiny);
  mpp_enc_cfg_deinit(cfg);
  mpp_destroy(ctx);
}

}  // namespace
