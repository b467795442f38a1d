// Model-input preparation: letterbox geometry, the CPU path's pixels against a plain
// reference of the conversion rules, chroma orders, the RGA path and its sticky fallback, the
// handle reuse, and the AI-input dump.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "ai/yolov8_engine.h"
#include "ai/yolov8_engine_testing.h"
#include "platform/rga/rga_test_control.h"
#include "tests/support/pictures.h"
#include "tests/support/process.h"

namespace velkor {
namespace {

// A semi-planar picture of random bytes in a memfd (the stand-ins' dma-buf), mapped for the CPU.
class TestFrame : public testing_support::DecodedPicture {
 public:
  // The same seed and the same picture size give the same bytes, which lets two frames differ only
  // in their format. Codes 2 and 7, taken from the low 20 bits, have a chroma row for each luma
  // row; the others are treated as having one for every two.
  TestFrame(int width, int height, int hor_stride, int ver_stride, uint32_t format,
            uint32_t seed = 1)
      : DecodedPicture(width, height, hor_stride, ver_stride, format),
        full_chroma_((format & 0xFFFFF) == 2 || (format & 0xFFFFF) == 7) {
    std::mt19937 rng(seed);
    for (size_t i = 0; i < size(); ++i) data()[i] = static_cast<uint8_t>(rng());
    frame.pts_ms = 1234;
  }
  // Swaps the two bytes of every chroma pair (NV12 <-> NV21, NV16 <-> NV61).
  void SwapChroma() {
    // Chroma starts after the full luma plane including its padding, so the offset uses the
    // strides and not the visible size.
    const size_t luma = static_cast<size_t>(frame.hor_stride) * frame.ver_stride;
    for (size_t i = luma; i + 1 < size(); i += 2) std::swap(data()[i], data()[i + 1]);
  }
  bool full_chroma() const { return full_chroma_; }

 private:
  // True when chroma has as many rows as luma (4:2:2), false when two luma rows share one (4:2:0).
  bool full_chroma_;
};

// The CPU path's rules written out plainly: nearest neighbour, limited-range BT.601.
std::vector<uint8_t> ReferenceLetterbox(const brannik::DecodedFrame& f, bool full_chroma,
                                        bool v_first, const LetterboxInfo& lb) {
  // Everything outside the resized picture keeps the grey value 114.
  std::vector<uint8_t> out(640 * 640 * 3, 114);
  for (int j = 0; j < lb.resized_height; ++j) {
    for (int k = 0; k < lb.resized_width; ++k) {
      // Truncation picks the source pixel at or before the mapped position: at scale 0.5, column 3
      // reads source column 6. The limit to the last column guards against the division rounding
      // past the edge.
      const int sx = std::min(static_cast<int>(static_cast<float>(k) / lb.scale), f.width - 1);
      const int sy = std::min(static_cast<int>(static_cast<float>(j) / lb.scale), f.height - 1);
      const int y = f.virt_addr[sy * f.hor_stride + sx];
      // One chroma pair serves two columns, so the column is rounded down to even. For sx = 5 and
      // sy = 3 the pair is at bytes 4 and 5 of chroma row 1, or of row 3 with full chroma.
      const uint8_t* pair = f.virt_addr + f.hor_stride * f.ver_stride +
                            (full_chroma ? sy : sy / 2) * f.hor_stride + (sx & ~1);
      const int u = v_first ? pair[1] : pair[0];
      const int v = v_first ? pair[0] : pair[1];
      // Integer arithmetic with factors scaled by 256, where the added 128 rounds before the
      // shift. Y 235 with neutral chroma gives (298 * 219 + 128) >> 8 = 255. Saturated colours
      // leave the 0 .. 255 range, hence the clamp when storing.
      const int c = y - 16, d = u - 128, e = v - 128;
      const int rgb[3] = {(298 * c + 409 * e + 128) >> 8, (298 * c - 100 * d - 208 * e + 128) >> 8,
                          (298 * c + 516 * d + 128) >> 8};
      for (int ch = 0; ch < 3; ++ch) {
        out[((lb.pad_y + j) * 640 + lb.pad_x + k) * 3 + ch] =
            static_cast<uint8_t>(std::max(0, std::min(255, rgb[ch])));
      }
    }
  }
  return out;
}

// A source size with the letterbox expected for a 640x640 input; the pads are those on the left
// and at the top.
struct GeometryCase {
  int width, height;
  float scale;
  int resized_width, resized_height, pad_x, pad_y;
};

class LetterboxGeometryTest : public ::testing::TestWithParam<GeometryCase> {};

TEST_P(LetterboxGeometryTest, ScalesUniformlyAndPutsTheOddRowRightOrBottom) {
  const GeometryCase& c = GetParam();
  // The scale is the smaller of 640 / width and 640 / height. For 641x480 that is 640 / 641,
  // giving 479.25 rows, rounded to 479; of the 161 rows left over, 80 go above and 81 below.
  const LetterboxInfo lb = ComputeLetterbox(c.width, c.height, 640, 640);
  EXPECT_FLOAT_EQ(lb.scale, c.scale);
  EXPECT_EQ(lb.resized_width, c.resized_width);
  EXPECT_EQ(lb.resized_height, c.resized_height);
  EXPECT_EQ(lb.pad_x, c.pad_x);
  EXPECT_EQ(lb.pad_y, c.pad_y);
}

// Covers wide, tall and upscaled pictures. 3x2 is the case that rounds up: 426.67 rows become 427,
// leaving 213 rows of padding, 106 of them above.
INSTANTIATE_TEST_SUITE_P(Sizes, LetterboxGeometryTest,
                         ::testing::Values(GeometryCase{1920, 1080, 1.0f / 3.0f, 640, 360, 0, 140},
                                           GeometryCase{640, 480, 1.0f, 640, 480, 0, 80},
                                           GeometryCase{1280, 720, 0.5f, 640, 360, 0, 140},
                                           GeometryCase{480, 1920, 1.0f / 3.0f, 160, 640, 240, 0},
                                           GeometryCase{641, 480, 640.0f / 641.0f, 640, 479, 0,
                                                        80},  // 80 above, 81 below
                                           GeometryCase{569, 321, 640.0f / 569.0f, 640, 361, 0,
                                                        139},  // 139 above, 140 below
                                           GeometryCase{3, 2, 640.0f / 3.0f, 640, 427, 0, 106},
                                           GeometryCase{1, 1, 640.0f, 640, 640, 0, 0}));

// Several cases have strides larger than the picture, so code that mixes up a size and a stride
// reads the wrong bytes.
struct PixelCase {
  int width, height, hor_stride, ver_stride;
  uint32_t format;
};

class CpuLetterboxTest : public ::testing::TestWithParam<PixelCase> {};

TEST_P(CpuLetterboxTest, EveryPixelFollowsTheBt601NearestNeighbourRule) {
  const PixelCase& c = GetParam();
  TestFrame tf(c.width, c.height, c.hor_stride, c.ver_stride, c.format);
  Yolov8Engine engine;
  std::vector<uint8_t> buffer;
  LetterboxInfo lb;
  ASSERT_TRUE(Yolov8EngineTesting(engine).PrepareInputImageWithCpu(tf.frame, &buffer, &lb))
      << engine.last_error();
  const uint32_t code = c.format & 0xFFFFF;
  // The reference uses the letterbox the engine returned, so this test covers pixels only; the
  // geometry has its own test above. Codes 5 and 7 store V before U.
  const std::vector<uint8_t> expected =
      ReferenceLetterbox(tf.frame, tf.full_chroma(), code == 5 || code == 7, lb);
  ASSERT_EQ(buffer.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    // Stops at the first difference, as one wrong rule could otherwise report over a million
    // bytes. Byte 1921, for example, is reported as pixel 0,1.
    ASSERT_EQ(buffer[i], expected[i])
        << "byte " << i << " (pixel " << i / 3 % 640 << "," << i / 3 / 640 << ")";
  }
}

// Among the cases are odd sizes, where the last column has half a chroma pair to itself, and a
// single pixel enlarged to fill the whole input.
INSTANTIATE_TEST_SUITE_P(
    Pictures, CpuLetterboxTest,
    ::testing::Values(PixelCase{1920, 1080, 1920, 1088, 0}, PixelCase{640, 480, 640, 480, 0},
                      PixelCase{333, 199, 352, 208, 0}, PixelCase{569, 321, 576, 322, 2},
                      PixelCase{64, 48, 80, 50, 5}, PixelCase{100, 60, 112, 64, 7},
                      PixelCase{1, 1, 16, 2, 0},
                      PixelCase{320, 240, 320, 240, 0x100000}));  // flag bits above 20

TEST(CpuLetterboxTest2, Nv21IsNv12WithTheChromaOfEachPairSwapped) {
  for (const auto& [nv12, nv21] : {std::pair<uint32_t, uint32_t>{0, 5}, {2, 7}}) {
    TestFrame a(333, 199, 352, 208, nv12, 7);
    // The equal seed gives both frames the same bytes; swapping the chroma of the second then
    // makes it the same picture in the other byte order.
    TestFrame b(333, 199, 352, 208, nv21, 7);
    b.SwapChroma();
    Yolov8Engine engine;
    std::vector<uint8_t> out_a, out_b;
    LetterboxInfo lb;
    ASSERT_TRUE(Yolov8EngineTesting(engine).PrepareInputImageWithCpu(a.frame, &out_a, &lb));
    ASSERT_TRUE(Yolov8EngineTesting(engine).PrepareInputImageWithCpu(b.frame, &out_b, &lb));
    EXPECT_EQ(out_a, out_b) << "format " << nv12 << " against " << nv21;
  }
}

TEST(CpuLetterboxTest2, SampleRgbPixelConvertsKnownColoursAndRefusesBadArguments) {
  // Pure limited-range colours: Y 16 black, Y 235 white, and saturation clamps.
  std::vector<uint8_t> pic(4 * 2 * 3 / 2, 128);
  // Of the 12 bytes, the first 8 are two rows of luma and the last 4 one row with two chroma
  // pairs. The rest stays at 128, which is neutral for chroma.
  pic[0] = 16;
  pic[1] = 235;
  brannik::DecodedFrame f;
  f.width = 4;
  f.height = 2;
  f.hor_stride = 4;
  f.ver_stride = 2;
  f.virt_addr = pic.data();
  uint8_t r = 0, g = 0, b = 0;
  std::string error;
  ASSERT_TRUE(SampleRgbPixel(f, 0, 0, &r, &g, &b, &error));
  EXPECT_EQ((std::vector<int>{r, g, b}), (std::vector<int>{0, 0, 0}));
  ASSERT_TRUE(SampleRgbPixel(f, 1, 0, &r, &g, &b, &error));
  EXPECT_EQ((std::vector<int>{r, g, b}), (std::vector<int>{255, 255, 255}));
  pic[8] = 16;   // U of the first pair
  pic[9] = 240;  // V
  // Luma row 1 uses chroma row 0: Y 128, U 16, V 240 gives R 309 and B -95 before the clamp.
  ASSERT_TRUE(SampleRgbPixel(f, 1, 1, &r, &g, &b, &error));
  // Green stays in range: (298 * 112 + 100 * 112 - 208 * 112 + 128) >> 8 = 83.
  EXPECT_EQ((std::vector<int>{r, g, b}), (std::vector<int>{255, 83, 0}));
  ASSERT_TRUE(SampleRgbPixel(f, 2, 1, &r, &g, &b, &error));  // the second pair: grey
  // With neutral chroma only luma counts: (298 * 112 + 128) >> 8 = 130 in all three channels.
  EXPECT_EQ((std::vector<int>{r, g, b}), (std::vector<int>{130, 130, 130}));

  EXPECT_FALSE(SampleRgbPixel(f, 0, 0, nullptr, &g, &b, &error));
  EXPECT_EQ(error, "CPU AI preprocess received null RGB output pointer");
  f.format = 4;
  EXPECT_FALSE(SampleRgbPixel(f, 0, 0, &r, &g, &b, &error));
  EXPECT_EQ(error, "Unsupported decoded format for AI preprocess: 4");
  // The format is still the unsupported 4, so the text below also shows that the missing address
  // is reported before the format.
  f.virt_addr = nullptr;
  EXPECT_FALSE(SampleRgbPixel(f, 0, 0, &r, &g, &b, &error));
  EXPECT_EQ(error, "CPU AI preprocess source frame has null virt_addr");
}

TEST(CpuLetterboxTest2, ToRgaFormatMapsTheFourSemiPlanarFormats) {
  // Indexed by the decoder's format code, with -1 for codes RGA is not given. 0xa00 is the
  // fmt=2560 in the error texts checked further down.
  const int32_t expected[] = {0xa00, -1, 0x800, -1, -1, 0xe00, -1, 0xc00, -1, -1};
  for (uint32_t code = 0; code < 10; ++code) EXPECT_EQ(ToRgaFormat(code), expected[code]) << code;
  EXPECT_EQ(ToRgaFormat(0x100005), 0xe00) << "only the low 20 bits count";
}

// The counters and injected failures are shared by all tests in the process. Resetting them before
// a test makes its absolute counts valid; resetting afterwards keeps an unused failure from
// reaching another test.
class RgaPreprocessTest : public ::testing::Test {
 protected:
  void SetUp() override { RgaTestReset(); }
  void TearDown() override { RgaTestReset(); }
};

TEST_F(RgaPreprocessTest, DescriptorFramesGoThroughRgaAndMatchTheCpuPathClosely) {
  TestFrame tf(1280, 720, 1280, 720, 0, 3);
  Yolov8Engine engine;
  std::vector<uint8_t> rga, cpu;
  LetterboxInfo lb;
  ASSERT_TRUE(Yolov8EngineTesting(engine).PrepareInputImage(tf.frame, &rga, &lb))
      << engine.last_error();
  // One call proves that RGA did the work; a silent fallback would also have returned true.
  EXPECT_EQ(RgaTestGetStats().improcess_calls, 1);
  EXPECT_TRUE(engine.rga_preprocess_available());
  ASSERT_TRUE(Yolov8EngineTesting(engine).PrepareInputImageWithCpu(tf.frame, &cpu, &lb));
  ASSERT_EQ(rga.size(), cpu.size());
  // Padding rows are exact; the picture is scaled with a filter, so compare the means of a
  // smooth picture instead of pixels: the random test picture averages out.
  for (int y : {0, 139, 500, 639}) {
    for (int x = 0; x < 640 * 3; ++x) ASSERT_EQ(rga[y * 640 * 3 + x], 114) << "row " << y;
  }
  double sum_rga = 0, sum_cpu = 0;
  // The same bounds in bytes, leaving out the padding, which is equal in both results and would
  // hide a difference.
  for (size_t i = 140 * 640 * 3; i < 500 * 640 * 3; ++i) {
    sum_rga += rga[i];
    sum_cpu += cpu[i];
  }
  EXPECT_NEAR(sum_rga / (360 * 640 * 3), sum_cpu / (360 * 640 * 3), 3.0);
}

TEST_F(RgaPreprocessTest, HandlesAreImportedOnceAndAgainOnlyWhenTheFrameChanges) {
  TestFrame a(640, 480, 640, 480, 0);
  TestFrame b(640, 480, 640, 480, 0);
  Yolov8Engine engine;
  std::vector<uint8_t> buffer;
  LetterboxInfo lb;
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(Yolov8EngineTesting(engine).PrepareInputImage(a.frame, &buffer, &lb));
  EXPECT_EQ(RgaTestGetStats().imports, 2) << "source and destination once";
  ASSERT_TRUE(Yolov8EngineTesting(engine).PrepareInputImage(b.frame, &buffer, &lb));
  EXPECT_EQ(RgaTestGetStats().imports, 3) << "a new descriptor: the source again";
  // Unloading must release the cached handles even though no model was loaded.
  engine.UnloadModel();
  EXPECT_EQ(RgaTestGetStats().live_handles, 0);
}

// Each detection task hands the engine its own duplicate of the decoder's descriptor and closes
// it when done, so the next task's duplicate usually has the same number for another of the
// decoder's buffers: the engine must read the buffer it is given, not the one it imported first
// under that number.
TEST_F(RgaPreprocessTest, ADescriptorNumberReusedForAnotherBufferReadsThatBuffer) {
  TestFrame dark(640, 480, 640, 480, 0);
  TestFrame bright(640, 480, 640, 480, 0);
  for (TestFrame* picture : {&dark, &bright}) {
    const size_t luma = 640 * 480;
    // Luma 16 and 235 with neutral chroma convert to 0 and 255, so a single pixel tells the two
    // pictures apart.
    std::fill(picture->data(), picture->data() + luma, picture == &dark ? 16 : 235);
    std::fill(picture->data() + luma, picture->data() + picture->size(), 128);
  }
  Yolov8Engine engine;
  std::vector<uint8_t> buffer;
  LetterboxInfo lb;
  std::set<int> numbers;
  for (int task = 0; task < 6; ++task) {
    const bool is_bright = task % 2 == 1;
    brannik::DecodedFrame frame = (is_bright ? bright : dark).frame;
    // Only the copied frame gets the duplicate; the picture's own descriptor stays open for later
    // rounds.
    frame.fd = dup(frame.fd);
    ASSERT_GE(frame.fd, 0);
    numbers.insert(frame.fd);
    ASSERT_TRUE(Yolov8EngineTesting(engine).PrepareInputImage(frame, &buffer, &lb))
        << engine.last_error();
    // POSIX dup returns the lowest free number, so closing here lets the next round receive the
    // same number for the other picture.
    close(frame.fd);
    // The red byte of pixel (320, 320). The picture fills rows 80 to 559, so this lies well inside
    // it and not in the padding.
    const uint8_t centre = buffer[(static_cast<size_t>(320) * 640 + 320) * 3];
    EXPECT_EQ(centre > 128, is_bright)
        << "task " << task << " read the other picture (" << int(centre) << ")";
  }
  // Guards the test itself: with six different numbers no reuse would have happened and the checks
  // above would prove nothing.
  EXPECT_LT(numbers.size(), 6u)
      << "the tasks' descriptors should share numbers, as they do in tesmora";
  engine.UnloadModel();
  EXPECT_EQ(RgaTestGetStats().live_handles, 0);
}

TEST_F(RgaPreprocessTest, FirstRgaFailureSwitchesToTheCpuForGood) {
  TestFrame tf(640, 480, 640, 480, 0);
  Yolov8Engine engine;
  std::vector<uint8_t> buffer, cpu;
  LetterboxInfo lb;
  // The import still works and the operation itself fails, so the log must carry both the
  // operation's text and the geometry.
  RgaTestFailNextOperations(IM_STATUS_FAILED);
  testing::internal::CaptureStderr();
  ASSERT_TRUE(Yolov8EngineTesting(engine).PrepareInputImage(tf.frame, &buffer, &lb))
      << engine.last_error();
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("[AI] RGA preprocess unavailable, fallback to CPU: RGA improcess failed: "),
            std::string::npos)
      << log;
  // The rect is x, y, width, height of the picture within the destination: 480 rows leave 80
  // above.
  EXPECT_NE(log.find(" src=640x480 stride=640x480 fmt=2560 dst=640x640 rect=(0,80,640,480)"),
            std::string::npos)
      << log;
  EXPECT_FALSE(engine.rga_preprocess_available());
  ASSERT_TRUE(Yolov8EngineTesting(engine).PrepareInputImageWithCpu(tf.frame, &cpu, &lb));
  EXPECT_EQ(buffer, cpu) << "the failed frame was converted on the CPU";

  // The count is read after the failure and compared later, so it does not matter whether the
  // failed attempt was counted.
  const int calls = RgaTestGetStats().improcess_calls;
  testing::internal::CaptureStderr();
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(Yolov8EngineTesting(engine).PrepareInputImage(tf.frame, &buffer, &lb));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "logged once";
  EXPECT_EQ(RgaTestGetStats().improcess_calls, calls) << "RGA is not tried again";
  engine.UnloadModel();
  EXPECT_FALSE(engine.rga_preprocess_available()) << "stays cleared across unload";

  // A frame with only a descriptor cannot go to the CPU.
  brannik::DecodedFrame fd_only = tf.frame;
  fd_only.virt_addr = nullptr;
  // With RGA switched off the frame has to be read through its mapped address, which is null here.
  // The test below shows the same kind of frame working while RGA is in use.
  EXPECT_FALSE(Yolov8EngineTesting(engine).PrepareInputImage(fd_only, &buffer, &lb));
  EXPECT_EQ(engine.last_error(), "CPU AI preprocess source frame has null virt_addr");
}

TEST_F(RgaPreprocessTest, ADescriptorOnlyFrameWorksWhileRgaWorks) {
  TestFrame tf(640, 480, 640, 480, 0);
  brannik::DecodedFrame fd_only = tf.frame;
  fd_only.virt_addr = nullptr;
  Yolov8Engine engine;
  std::vector<uint8_t> buffer;
  LetterboxInfo lb;
  EXPECT_TRUE(Yolov8EngineTesting(engine).PrepareInputImage(fd_only, &buffer, &lb))
      << engine.last_error();
}

TEST_F(RgaPreprocessTest, ImportFailuresAndUnsupportedFormatsFallBackWithTheirTexts) {
  TestFrame tf(640, 480, 640, 480, 0);
  Yolov8Engine engine;
  std::vector<uint8_t> buffer;
  LetterboxInfo lb;
  RgaTestFailNextImports(1);
  // Calling the RGA step directly bypasses the fallback, so the error text of RGA itself stays in
  // last_error.
  EXPECT_FALSE(Yolov8EngineTesting(engine).PrepareInputImageWithRga(tf.frame, &buffer, &lb));
  // rfind with position 0 tests for a prefix; the rest of the text is left open.
  EXPECT_EQ(engine.last_error().rfind("importbuffer_fd for AI source failed: ", 0), 0u)
      << engine.last_error();
  // The injected failure is used up and the engine tries the import again, so a failed import must
  // not leave a handle behind as if it were valid.
  ASSERT_TRUE(Yolov8EngineTesting(engine).PrepareInputImageWithRga(tf.frame, &buffer, &lb))
      << engine.last_error();
  std::vector<uint8_t> moved;  // another buffer: the destination is imported again
  RgaTestFailNextImports(1);
  // The source handle is still cached from the call before, so the one injected failure hits the
  // destination import.
  EXPECT_FALSE(Yolov8EngineTesting(engine).PrepareInputImageWithRga(tf.frame, &moved, &lb));
  EXPECT_EQ(engine.last_error().rfind("importbuffer_virtualaddr for AI dst failed: ", 0), 0u)
      << engine.last_error();
  EXPECT_FALSE(Yolov8EngineTesting(engine).PrepareInputImageWithRga(tf.frame, nullptr, &lb))
      << "no buffer: false without a text";

  // Format 4 with a descriptor: RGA refuses it, then the CPU does too, with the CPU's text.
  TestFrame odd(640, 480, 640, 480, 4);
  // A new engine, so that its first frame is the one with the unsupported format and the switch to
  // the CPU can be observed.
  Yolov8Engine fresh;
  testing::internal::CaptureStderr();
  EXPECT_FALSE(Yolov8EngineTesting(fresh).PrepareInputImage(odd.frame, &buffer, &lb));
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("fallback to CPU: Unsupported decoded format for RGA preprocess: 4"),
            std::string::npos)
      << log;
  // The log keeps the RGA reason while last_error holds the later one from the CPU path.
  EXPECT_EQ(fresh.last_error(), "Unsupported decoded format for AI preprocess: 4");
  EXPECT_FALSE(fresh.rga_preprocess_available());
}

TEST(AiInputDumpTest, EveryNthInputIsWrittenAsABinaryPpm) {
  testing_support::TempDir tmp;
  AppConfigV2 config;
  // Neither folder exists yet, so the dump has to create both, and the trailing slash must not
  // upset the file name.
  config.dump_ai_input_dir = tmp.File("a/b/");
  config.dump_ai_input_every = 3;
  Yolov8Engine engine;
  engine.Configure(config);
  std::vector<uint8_t> rgb(640 * 640 * 3);
  // The period of 251 does not divide the row length of 1920 bytes, so shifted or swapped rows
  // would show up in the comparison.
  for (size_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<uint8_t>(i % 251);
  // Seven calls with times 100 to 106. The file name holds the running number of the input and its
  // time, so the third is 3 with 102 and the sixth is 6 with 105.
  for (uint64_t pts = 100; pts < 107; ++pts)
    ASSERT_TRUE(Yolov8EngineTesting(engine).MaybeDumpAiInput(rgb, pts)) << engine.last_error();
  const std::string third = tmp.File("a/b/nandu_ai_input_3_pts_102_640x640.ppm");
  const std::string sixth = tmp.File("a/b/nandu_ai_input_6_pts_105_640x640.ppm");
  std::ifstream file(third, std::ios::binary);
  const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(file)),
                                   std::istreambuf_iterator<char>());
  // The header takes 3 + 8 + 4 = 15 bytes and the pixels 640 * 640 * 3 = 1228800.
  ASSERT_EQ(bytes.size(), 1228815u);
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 15), "P6\n640 640\n255\n");
  EXPECT_TRUE(std::equal(rgb.begin(), rgb.end(), bytes.begin() + 15));
  struct stat st;
  EXPECT_EQ(stat(sixth.c_str(), &st), 0);
  EXPECT_NE(stat(tmp.File("a/b/nandu_ai_input_1_pts_100_640x640.ppm").c_str(), &st), 0);
  EXPECT_NE(stat(tmp.File("a/b/nandu_ai_input_4_pts_103_640x640.ppm").c_str(), &st), 0);

  // The wrong size goes unnoticed on inputs that are skipped: the buffer is checked when a dump is
  // due, at every third call.
  EXPECT_TRUE(Yolov8EngineTesting(engine).MaybeDumpAiInput(std::vector<uint8_t>(10), 1))
      << "the eighth is not dumped";
  EXPECT_FALSE(Yolov8EngineTesting(engine).MaybeDumpAiInput(std::vector<uint8_t>(10), 1))
      << "the ninth: wrong size";
  EXPECT_EQ(engine.last_error(), "AI input rgb buffer size mismatch for dump");
}

TEST_F(RgaPreprocessTest, ACheckRefusalNamesTheGeometry) {
  TestFrame tiny(20, 20, 32, 32, 0);  // a scale of 32: beyond the engine's 16
  Yolov8Engine engine;
  std::vector<uint8_t> buffer;
  LetterboxInfo lb;
  EXPECT_FALSE(Yolov8EngineTesting(engine).PrepareInputImageWithRga(tiny.frame, &buffer, &lb));
  const std::string& error = engine.last_error();
  EXPECT_EQ(error.rfind("RGA imcheck failed: ", 0), 0u) << error;
  EXPECT_NE(error.find(" src=20x20 stride=32x32 fmt=2560 dst=640x640 rect=(0,0,640,640)"),
            std::string::npos)
      << error;
  // The check comes before the operation, so a refused geometry never starts one.
  EXPECT_EQ(RgaTestGetStats().improcess_calls, 0);
}

TEST(AiInputDumpTest, AnUnwritableFileNameFailsWithItsPath) {
  testing_support::TempDir tmp;
  AppConfigV2 config;
  config.dump_ai_input_dir = tmp.path();
  config.dump_ai_input_every = 1;
  const std::string taken = tmp.File("nandu_ai_input_1_pts_9_640x640.ppm");
  // Opening a folder for writing fails for root too, which a file protected by permissions would
  // not guarantee.
  ASSERT_EQ(mkdir(taken.c_str(), 0755), 0);  // a folder where the file should go
  Yolov8Engine engine;
  engine.Configure(config);
  EXPECT_FALSE(
      Yolov8EngineTesting(engine).MaybeDumpAiInput(std::vector<uint8_t>(640 * 640 * 3), 9));
  EXPECT_EQ(engine.last_error(), "Failed to open ai input dump file: " + taken);
}

TEST(AiInputDumpTest, DotMeansTheWorkingDirectoryAndAFileInThePathFails) {
  testing_support::TempDir tmp;
  char old_cwd[4096];
  // The working directory belongs to the whole process, so it must be restored for the tests that
  // follow.
  ASSERT_NE(getcwd(old_cwd, sizeof(old_cwd)), nullptr);
  ASSERT_EQ(chdir(tmp.path().c_str()), 0);
  AppConfigV2 config;
  config.dump_ai_input_dir = ".";
  config.dump_ai_input_every = 1;
  Yolov8Engine engine;
  engine.Configure(config);
  const std::vector<uint8_t> rgb(640 * 640 * 3, 7);
  // The result is stored and checked after changing back; a fatal assertion here would leave the
  // process in the temporary folder.
  const bool dumped = Yolov8EngineTesting(engine).MaybeDumpAiInput(rgb, 5);
  ASSERT_EQ(chdir(old_cwd), 0);
  ASSERT_TRUE(dumped) << engine.last_error();
  struct stat st;
  EXPECT_EQ(stat(tmp.File("nandu_ai_input_1_pts_5_640x640.ppm").c_str(), &st), 0);

  // The temporary stream is closed at the end of the statement, leaving a regular file where the
  // next path needs a folder.
  std::ofstream(tmp.File("plain")) << "x";
  config.dump_ai_input_dir = tmp.File("plain/sub");
  engine.Configure(config);
  EXPECT_FALSE(Yolov8EngineTesting(engine).MaybeDumpAiInput(rgb, 6));
  EXPECT_EQ(engine.last_error(), "Failed to create ai input dump dir: " + tmp.File("plain/sub"));

  // An empty directory name turns the dump off. The one-byte buffer would fail the size check, so
  // success shows that the call returns before it.
  config.dump_ai_input_dir.clear();
  engine.Configure(config);
  EXPECT_TRUE(Yolov8EngineTesting(engine).MaybeDumpAiInput(std::vector<uint8_t>(1), 7))
      << "no directory: nothing to do";
}

}  // namespace
}  // namespace velkor
