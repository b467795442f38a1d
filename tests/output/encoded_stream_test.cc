// EncodedStream on the encoder, 2D-engine and media-server stand-ins: which step an opening
// failed at and what it leaves behind, the header once per opening, the software copy's
// refusals, and the one-way software switch with its one rule.

#include "output/encoded_stream.h"

#include <cstring>
#include <deque>
#include <vector>

#include <gtest/gtest.h>

#include "platform/mediakit/mk_test_control.h"
#include "platform/mpp/mpp_test_control.h"
#include "platform/rga/rga_test_control.h"
#include "tests/support/pictures.h"

namespace {

using brannik::AppConfig;
using brannik::DecodedFrame;
using brannik::EncodedStream;

// Drives one EncodedStream through opening, encoding, pushing and picture preparation, and checks
// the results against the counters and injected failures of the fake libraries. Those fakes keep
// process-wide state, so the fixture resets them on both sides of a test, and a failure is armed
// just before the call that should meet it. The parameterized fixture at the end reuses the same
// stream and sources to run Prepare through a table of cases. Source pictures are flat with the
// value 77, so one byte shows whether a copy took place.
class EncodedStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mk_test_reset();
    mpp_test_reset();
    RgaTestReset();
    config_.rtsp_port = 0;  // any free port
    config_.rtsp_app = "live";
    config_.rtsp_stream = "encoded_stream";
    config_.fps = 30;
    config_.bitrate = 1000000;
  }
  void TearDown() override {
    // The stream closes before the resets, so its closing calls still meet the state it was opened
    // with.
    stream_.Close();
    mk_test_reset();
    mpp_test_reset();
    RgaTestReset();
  }
  // A flat source picture of width x height with 16-aligned strides, alive until the test ends.
  DecodedFrame Source(int width, int height, uint32_t format = brannik::kMppFmtYuv420sp) {
    // The returned frame points into the stored picture, so the container must not move its
    // elements: a deque keeps them in place on emplace_back, where a vector could reallocate.
    // Rounding up to 16 turns a width of 66 into a stride of 80, while a height of 48 stays 48.
    testing_support::DecodedPicture& picture =
        sources_.emplace_back(width, height, (width + 15) & ~15, (height + 15) & ~15, format);
    std::memset(picture.data(), 77, picture.size());
    return picture.frame;
  }
  // The encoder's input picture as bytes, to see whether a refused copy touched it.
  std::vector<uint8_t> PictureBytes() const {
    // Needs an open stream, since a closed one has a null address. The size covers full strides,
    // luma plus half as much chroma, so writes into the padding show up too.
    const brannik::EncoderPicture p = stream_.picture();
    return std::vector<uint8_t>(p.addr,
                                p.addr + static_cast<size_t>(p.hor_stride) * p.ver_stride * 3 / 2);
  }

  AppConfig config_;
  EncodedStream stream_;
  std::deque<testing_support::DecodedPicture> sources_;
};

TEST_F(EncodedStreamTest, FailedOpeningNamesTheStepAndLeavesNothingOpen) {
  // Armed for one call only, so the next opening gets past the encoder and can fail at the media
  // step instead.
  mpp_test_fail_call("mpp_create", MPP_NOK, 1);
  EXPECT_EQ(stream_.Open(config_, 320, 240), EncodedStream::OpenStatus::kEncoderFailed);
  EXPECT_FALSE(stream_.ready());
  EXPECT_EQ(mk_test_media_count(), 0);

  mk_test_fail_next_server_start();
  EXPECT_EQ(stream_.Open(config_, 320, 240), EncodedStream::OpenStatus::kMediaFailed);
  EXPECT_FALSE(stream_.ready());
  EXPECT_EQ(stream_.picture().addr, nullptr) << "the encoder stayed open after the media failed";

  // The same object opens after two failures in a row, so neither left state behind that blocks a
  // later opening.
  ASSERT_EQ(stream_.Open(config_, 320, 240), EncodedStream::OpenStatus::kOpened);
  EXPECT_TRUE(stream_.IsOpenAt(320, 240));
  EXPECT_FALSE(stream_.IsOpenAt(322, 240));
  EXPECT_EQ(mk_test_media_count(), 1);
  EXPECT_NE(stream_.RtspUrl().find("/live/encoded_stream"), std::string::npos) << stream_.RtspUrl();
  stream_.Close();
  EXPECT_FALSE(stream_.IsOpenAt(320, 240));
  EXPECT_EQ(mk_test_media_count(), 0);
}

TEST_F(EncodedStreamTest, HeaderGoesOncePerOpeningBeforeTheFirstPicture) {
  ASSERT_EQ(stream_.Open(config_, 64, 48), EncodedStream::OpenStatus::kOpened);
  EncodedStream::Timing timing;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(stream_.Encode(33u * i, &timing));
    EXPECT_EQ(timing.header_requested, i == 0) << i;
    EXPECT_EQ(timing.header_received, i == 0) << i;
    EXPECT_FALSE(stream_.packet().empty());
    ASSERT_TRUE(stream_.Push(33u * i, &timing));
    EXPECT_GE(timing.pushed_at_us, timing.encode_start_us + timing.encode_us);
  }
  EXPECT_FALSE(stream_.header().empty());
  // The count runs from the reset in SetUp: one header plus three pictures makes 4.
  EXPECT_EQ(mk_test_call_count("mk_media_input_h264"), 4u) << "header and three pictures";

  // Reopened at another size: the header goes again. One the encoder cannot give is not asked
  // for again before the next opening.
  ASSERT_EQ(stream_.Open(config_, 96, 64), EncodedStream::OpenStatus::kOpened);
  mpp_test_fail_call("control:0x32000d", MPP_NOK, 1);  // the encoder's header request
  // A refused header does not fail the encoding; only header_received tells the caller.
  ASSERT_TRUE(stream_.Encode(200, &timing));
  EXPECT_TRUE(timing.header_requested);
  EXPECT_FALSE(timing.header_received);
  ASSERT_TRUE(stream_.Encode(233, &timing));
  EXPECT_FALSE(timing.header_requested);
  // The total spans both openings, one request each, and the refused request counts as well.
  EXPECT_EQ(mpp_test_call_count("control:0x32000d"), 2) << "one request per opening";
}

TEST_F(EncodedStreamTest, SoftwareCopyRefusesWhatItCannotCopyAndLeavesThePicture) {
  const DecodedFrame frame = Source(66, 48);
  EXPECT_EQ(stream_.PrepareWithoutEngine(frame), EncodedStream::CopyStatus::kNotAvailable)
      << "nothing is open";
  ASSERT_EQ(stream_.Open(config_, 66, 48), EncodedStream::OpenStatus::kOpened);
  // 0x33 differs from both the source's 77 and black's 0, so a partial copy or an early clear
  // would change the bytes.
  std::memset(stream_.picture().addr, 0x33, PictureBytes().size());
  const std::vector<uint8_t> before = PictureBytes();

  EXPECT_EQ(stream_.PrepareWithoutEngine(Source(32, 48)), EncodedStream::CopyStatus::kSizeMismatch);
  // The size matches here, so the format alone causes the refusal.
  EXPECT_EQ(stream_.PrepareWithoutEngine(Source(66, 48, 4)),
            EncodedStream::CopyStatus::kUnsupportedFormat);
  DecodedFrame no_address = frame;
  no_address.virt_addr = nullptr;
  EXPECT_EQ(stream_.PrepareWithoutEngine(no_address), EncodedStream::CopyStatus::kNotAvailable);
  EXPECT_EQ(PictureBytes(), before) << "picture touched by a refused copy";

  EXPECT_EQ(stream_.PrepareWithoutEngine(Source(66, 48, brannik::kMppFmtYuv420spVu)),
            EncodedStream::CopyStatus::kCopied);
  const brannik::EncoderPicture p = stream_.picture();
  // Column 66 is looked at below as padding, which holds only if the stride exceeds the width.
  ASSERT_GT(p.hor_stride, 66);
  EXPECT_EQ(p.addr[0], 77);
  EXPECT_EQ(p.addr[65], 77);
  // This byte held 0x33 before, so the zero was written by the successful copy.
  EXPECT_EQ(p.addr[66], 0) << "stride padding not black";
}

TEST_F(EncodedStreamTest, SoftwareSwitchSurvivesReopeningUntilReset) {
  EXPECT_FALSE(stream_.software_fallback());
  // Set before any opening, so the flag has to outlast both Open and Close.
  stream_.SetSoftwareFallback();
  ASSERT_EQ(stream_.Open(config_, 64, 48), EncodedStream::OpenStatus::kOpened);
  stream_.Close();
  EXPECT_TRUE(stream_.software_fallback());
  stream_.ResetSoftwareFallback();
  EXPECT_FALSE(stream_.software_fallback());
}

// The switch: engine failed -> switched for good -> reopened at the decoded size by the owner ->
// copied; afterwards copied without asking the engine.
struct PrepareCase {
  // Becomes part of the test's name, so it must be unique and without spaces or punctuation.
  const char* name;
  bool switched_before;
  bool engine_fails;
  bool sized;      // the frame has a size
  bool reopen_ok;  // the owner's reopening works
  EncodedStream::PrepareResult result;
  bool switched_after;
  int reopens;  // calls of the owner's reopening
};

// Takes WithParamInterface rather than TestWithParam, because the fixture already derives from
// ::testing::Test and a second such base would be ambiguous.
class EncodedStreamPrepare : public EncodedStreamTest,
                             public ::testing::WithParamInterface<PrepareCase> {};

TEST_P(EncodedStreamPrepare, FollowsTheOneRuleOfTheSoftwareSwitch) {
  const PrepareCase& c = GetParam();
  using Result = EncodedStream::PrepareResult;
  const EncodedStream::FailureTexts texts{"[test] ", "encoder", "media", "size", "format"};
  DecodedFrame frame = Source(64, 48);
  if (!c.sized) frame.width = frame.height = 0;
  // The engine works at the profile's size (96x64); the copy needs the decoded size (64x48).
  ASSERT_EQ(stream_.Open(config_, 96, 64), EncodedStream::OpenStatus::kOpened);
  if (c.switched_before) {
    stream_.SetSoftwareFallback();
    // Already at the decoded size, so the copy fits and the owner's reopening is not needed.
    ASSERT_EQ(stream_.Open(config_, 64, 48), EncodedStream::OpenStatus::kOpened);
  }
  // Armed after the openings, so the single failure is left for Prepare.
  if (c.engine_fails) RgaTestFailNextOperations(IM_STATUS_FAILED, 1);
  const RgaTestStats engine_before = RgaTestGetStats();
  std::vector<std::pair<int, int>> reopened;
  const Result result =
      stream_.Prepare(frame, brannik::WatermarkImage{}, velkor::ResizeMode::kStretch, nullptr,
                      texts, [&](int width, int height) {
                        // Recorded before the outcome is decided, so a reopening that fails still
                        // counts. With reopen_ok false, Open is not called and the stream stays at
                        // 96x64.
                        reopened.emplace_back(width, height);
                        return c.reopen_ok && stream_.Open(config_, width, height) ==
                                                  EncodedStream::OpenStatus::kOpened;
                      });
  EXPECT_EQ(result, c.result);
  EXPECT_EQ(stream_.software_fallback(), c.switched_after);
  // Stops the test on a mismatch, since reopened[0] is read next.
  ASSERT_EQ(static_cast<int>(reopened.size()), c.reopens);
  if (c.reopens == 1) {
    EXPECT_EQ(reopened[0], std::make_pair(64, 48)) << "reopened at the decoded size";
  }
  if (c.switched_before) {
    const RgaTestStats engine_after = RgaTestGetStats();
    EXPECT_EQ(engine_after.imports, engine_before.imports)
        << "the engine was asked after the switch";
    EXPECT_EQ(engine_after.improcess_calls, engine_before.improcess_calls);
  }
  if (result == Result::kSwitched || result == Result::kSoftware) {
    EXPECT_EQ(stream_.picture().addr[0], 77) << "the picture was not copied";
  }
}

using Result = EncodedStream::PrepareResult;
// EngineFailsSwitches traced: the stream is open at 96x64, the engine fails, the switch is set,
// the callback reopens at 64x48 and the copy gives kSwitched. If that reopening fails, the result
// is kFailed but the switch stays set. A frame without a size also ends in kFailed, yet with the
// switch clear and no reopening.
INSTANTIATE_TEST_SUITE_P(
    Cases, EncodedStreamPrepare,
    ::testing::Values(
        PrepareCase{"EngineWorks", false, false, true, true, Result::kEngine, false, 0},
        PrepareCase{"EngineFailsSwitches", false, true, true, true, Result::kSwitched, true, 1},
        PrepareCase{"ReopenFailsKeepsTheSwitch", false, true, true, false, Result::kFailed, true,
                    1},
        PrepareCase{"NoSizeNeverSwitches", false, true, false, true, Result::kFailed, false, 0},
        PrepareCase{"SwitchedCopies", true, false, true, true, Result::kSoftware, true, 0}),
    [](const ::testing::TestParamInfo<PrepareCase>& info) { return info.param.name; });

}  // namespace
