// StreamTap: the published picture is copied only while someone wants it, without the encoder's
// row and plane padding; readers wait for a newer picture within a bound.
#include "output/stream_tap.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace velkor {
namespace {

// An encoder-like NV12 picture with padding: luma value y*width+x (mod 251) and chroma 7, the
// padding 0xEE.
struct PaddedPicture {
  PaddedPicture(int width, int height, int hor_stride, int ver_stride)
      : bytes(static_cast<size_t>(hor_stride) * ver_stride * 3 / 2, 0xEE) {
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x)
        bytes[y * hor_stride + x] = static_cast<uint8_t>((y * width + x) % 251);
    }
    for (int y = 0; y < height / 2; ++y) {
      for (int x = 0; x < width; ++x) bytes[hor_stride * ver_stride + y * hor_stride + x] = 7;
    }
    picture.addr = bytes.data();
    picture.width = width;
    picture.height = height;
    picture.hor_stride = hor_stride;
    picture.ver_stride = ver_stride;
  }
  std::vector<uint8_t> bytes;
  brannik::EncoderPicture picture;
};

TEST(StreamTap, CopiesThePictureOnlyWhileSomeoneWantsIt) {
  StreamTap tap("camera", "main", "rtsp://<board-ip>:8554/live/camera", 6, 4);
  PaddedPicture padded(6, 4, 16, 8);
  tap.OfferPicture(padded.picture);
  EXPECT_EQ(tap.Latest(), nullptr) << "nobody asked: the video thread must not copy";

  tap.Want();
  tap.OfferPicture(padded.picture);
  const auto copy = tap.Latest();
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->sequence, 1u);
  ASSERT_EQ(copy->width, 6);
  ASSERT_EQ(copy->height, 4);
  // Luma rows at the stride, then the chroma plane that starts after ver_stride rows.
  for (int y = 0; y < 4; ++y) {
    for (int x = 0; x < 6; ++x) {
      EXPECT_EQ(copy->data[y * copy->stride + x], (y * 6 + x) % 251) << x << "," << y;
    }
  }
  for (int y = 0; y < 2; ++y) {
    for (int x = 0; x < 6; ++x)
      EXPECT_EQ(copy->data[copy->stride * 4 + y * copy->stride + x], 7) << x << "," << y;
  }
}

TEST(StreamTap, WaitNewerReturnsTheNextPictureOrNothingAfterItsBound) {
  StreamTap tap("camera", "main", "", 6, 4);
  PaddedPicture padded(6, 4, 6, 4);
  tap.Want();
  EXPECT_EQ(tap.WaitNewer(0, 50), nullptr);
  std::thread video([&] { tap.OfferPicture(padded.picture); });
  const auto next = tap.WaitNewer(0, 5000);
  video.join();
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(next->sequence, 1u);
  EXPECT_EQ(tap.WaitNewer(1, 50), nullptr) << "no picture newer than the first";
}

TEST(StreamTap, CountsPicturesInAndOut) {
  StreamTap tap("camera", "main", "", 6, 4);
  for (int i = 0; i < 3; ++i) tap.CountIn();
  tap.CountOut(100);
  tap.CountOut(50);
  tap.SetClients(2);
  const StreamCounters c = tap.counters();
  EXPECT_EQ(c.pictures_in, 3u);
  EXPECT_EQ(c.pictures_out, 2u);
  EXPECT_EQ(c.bytes_out, 150u);
  EXPECT_EQ(c.clients, 2);
}

}  // namespace
}  // namespace velkor
