// Cutting concatenated JPEG pictures out of a byte stream, with the buffer bound.
#include "source/mjpeg_splitter.h"

#include <gtest/gtest.h>

#include <vector>

namespace velkor {
namespace {

using Bytes = std::vector<uint8_t>;

// Builds body + 4 bytes: FF D8, the filler, FF D9. For a body of 10 the end marker is at 12 and
// 13. Since the filler is one repeated byte, no end marker can appear inside it.
Bytes Picture(uint8_t fill, size_t body) {
  Bytes p(body + 4, fill);
  p[0] = 0xFF;
  p[1] = 0xD8;
  p[body + 2] = 0xFF;
  p[body + 3] = 0xD9;
  return p;
}

void Append(MjpegSplitter* splitter, const Bytes& bytes) {
  splitter->Append(bytes.data(), bytes.size());
}

TEST(MjpegSplitter, GarbageThenPictureYieldsExactlyThePicture) {
  MjpegSplitter splitter;
  // FF and D9 both occur but never side by side. The last FF meets the picture's own FF D8, so the
  // splitter sees FF FF D8 and must start at the second FF.
  const Bytes garbage = {0x00, 0x12, 0xFF, 0x00, 0xD9, 0xFF};
  const Bytes picture = Picture(0x55, 10);
  Append(&splitter, garbage);
  Append(&splitter, picture);
  Bytes out;
  ASSERT_TRUE(splitter.NextPicture(&out));
  EXPECT_EQ(out, picture);
  EXPECT_FALSE(splitter.NextPicture(&out));
  EXPECT_EQ(splitter.buffered(), 0u);
}

TEST(MjpegSplitter, PartialSecondPictureComesOutOnceCompleted) {
  MjpegSplitter splitter;
  const Bytes first = Picture(0x11, 5);
  const Bytes second = Picture(0x22, 8);
  Bytes stream = first;
  // The first append holds 9 bytes of the first picture and 6 of the second's 12. Taking out the
  // first must leave those 6 buffered.
  stream.insert(stream.end(), second.begin(), second.begin() + 6);
  Append(&splitter, stream);
  Bytes out;
  ASSERT_TRUE(splitter.NextPicture(&out));
  EXPECT_EQ(out, first);
  EXPECT_FALSE(splitter.NextPicture(&out)) << "the second picture is not complete yet";
  Append(&splitter, Bytes(second.begin() + 6, second.end()));
  ASSERT_TRUE(splitter.NextPicture(&out));
  EXPECT_EQ(out, second);
}

TEST(MjpegSplitter, MarkerSplitAcrossReadsIsFound) {
  MjpegSplitter splitter;
  const Bytes picture = Picture(0x33, 4);
  Bytes out;
  for (uint8_t byte : picture) {
    // Asking before every byte makes the splitter search while only half of a marker has arrived;
    // it must keep the lone FF and find the pair later.
    EXPECT_FALSE(splitter.NextPicture(&out));
    splitter.Append(&byte, 1);
  }
  ASSERT_TRUE(splitter.NextPicture(&out));
  EXPECT_EQ(out, picture);
}

TEST(MjpegSplitter, StreamWithoutPicturesDoesNotGrow) {
  MjpegSplitter splitter(1024);
  const Bytes noise(4096, 0x7E);
  for (int i = 0; i < 100; ++i) Append(&splitter, noise);
  // One byte may stay, as the last byte of a read could be the first half of a marker.
  EXPECT_LE(splitter.buffered(), 1u);
  EXPECT_EQ(splitter.dropped_bytes(), 100u * 4096u);
}

TEST(MjpegSplitter, UnendedPictureOverTheBoundIsDroppedAndReadingGoesOn) {
  MjpegSplitter splitter(1024);
  Bytes endless = {0xFF, 0xD8};
  endless.insert(endless.end(), 4000, 0x44);
  // A single append of 4002 bytes without an end marker exceeds the bound of 1024, yet counts as
  // one dropped picture.
  Append(&splitter, endless);
  EXPECT_LE(splitter.buffered(), 1024u);
  EXPECT_EQ(splitter.dropped_pictures(), 1u);
  Bytes out;
  EXPECT_FALSE(splitter.NextPicture(&out));

  const Bytes good = Picture(0x66, 100);
  Append(&splitter, good);
  ASSERT_TRUE(splitter.NextPicture(&out));
  EXPECT_EQ(out, good) << "a well-formed picture after a dropped one must come out intact";
}

TEST(MjpegSplitter, PicturesBelowTheBoundAreNeverDropped) {
  MjpegSplitter splitter(1024);
  const Bytes big = Picture(0x77, 1000);  // 1004 bytes, just under the bound
  // Eleven appends, ten of 100 bytes and one of 4, with no NextPicture between them, so the buffer
  // must grow to the full 1004 bytes.
  for (size_t at = 0; at < big.size(); at += 100) {
    const size_t end = std::min(big.size(), at + 100);
    Append(&splitter, Bytes(big.begin() + at, big.begin() + end));
  }
  Bytes out;
  ASSERT_TRUE(splitter.NextPicture(&out));
  EXPECT_EQ(out, big);
  EXPECT_EQ(splitter.dropped_pictures(), 0u);
}

}  // namespace
}  // namespace velkor
