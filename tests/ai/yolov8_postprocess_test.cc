// Output decoding on hand-built output tensors with known cells: the golden boxes, the
// layouts and element types, the output counts, the thresholds, NMS and the mapping to frame
// pixels.
#include "ai/yolov8_postprocess.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace velkor {
namespace {

// Cells per side of the three branches, for strides 8, 16 and 32 of a 640-pixel model input: 80 *
// 8 = 40 * 16 = 20 * 32 = 640.
constexpr uint32_t kGrids[3] = {80, 40, 20};

// Three branches of `per_branch` tensors (box 64 channels, 80 classes, score sum, spare) holding
// float values in NCHW order, serialised in the chosen layout and element type.
class Heads {
 public:
  // Tensors are stored branch after branch, so tensor k of branch b has index b * per_branch + k;
  // Set and Build rely on that order. All values start at zero, and a zero class score lies under
  // the threshold, so cells a test does not fill yield no boxes.
  Heads(uint32_t per_branch, bool nhwc, rknn_tensor_type type = RKNN_TENSOR_FLOAT32)
      : per_branch_(per_branch), nhwc_(nhwc), type_(type) {
    for (uint32_t b = 0; b < 3; ++b) {
      for (uint32_t k = 0; k < per_branch; ++k) {
        // The 64 box channels are four sides of 16 distance bins.
        const uint32_t channels = k == 0 ? 64 : (k == 1 ? 80 : 1);
        values_.push_back(
            std::vector<float>(static_cast<size_t>(channels) * kGrids[b] * kGrids[b], 0.0f));
        channels_.push_back(channels);
        grids_.push_back(kGrids[b]);
      }
    }
  }

  // One box side of a cell: a peak of logit 30 at `bin` (and at `bin2` too when given), so the
  // softmax expectation is bin (or the middle of both).
  void SetSide(uint32_t branch, uint32_t gx, uint32_t gy, uint32_t side, uint32_t bin,
               int bin2 = -1) {
    // The other bins of the side stay at logit 0 and weigh about e^30 times less than the peak,
    // too little to move the expectation noticeably. Side 2 with bin 4 lands in channel 2 * 16 + 4
    // = 36. An earlier peak on the same side is not cleared, so a second call with another bin
    // adds to it.
    Set(branch, 0, gx, gy, side * 16 + bin, 30.0f);
    if (bin2 >= 0) Set(branch, 0, gx, gy, side * 16 + static_cast<uint32_t>(bin2), 30.0f);
  }
  // Distances are in cells, counted from the cell centre, in the channel order left, top, right,
  // bottom.
  void SetBox(uint32_t branch, uint32_t gx, uint32_t gy, uint32_t l, uint32_t t, uint32_t r,
              uint32_t b) {
    SetSide(branch, gx, gy, 0, l);
    SetSide(branch, gx, gy, 1, t);
    SetSide(branch, gx, gy, 2, r);
    SetSide(branch, gx, gy, 3, b);
  }
  void SetClass(uint32_t branch, uint32_t gx, uint32_t gy, uint32_t cls, float score) {
    Set(branch, 1, gx, gy, cls, score);
  }
  void SetSum(uint32_t branch, uint32_t gx, uint32_t gy, float sum) {
    Set(branch, 2, gx, gy, 0, sum);
  }

  uint32_t count() const { return 3 * per_branch_; }

  // Serialises and returns the attribute records; outputs() then points at the bytes.
  const std::vector<rknn_tensor_attr>& Build() {
    // A repeated call serialises everything again, which picks up cells set since the last one. It
    // also invalidates what the earlier call handed out: the records behind the returned reference
    // and the pointers from outputs().
    attrs_.clear();
    bytes_.clear();
    outputs_.clear();
    for (size_t i = 0; i < values_.size(); ++i) {
      rknn_tensor_attr attr;
      std::memset(&attr, 0, sizeof(attr));
      attr.index = static_cast<uint32_t>(i);
      attr.n_dims = 4;
      const uint32_t c = channels_[i], g = grids_[i];
      const uint32_t dims_nchw[4] = {1, c, g, g}, dims_nhwc[4] = {1, g, g, c};
      std::memcpy(attr.dims, nhwc_ ? dims_nhwc : dims_nchw, sizeof(dims_nchw));
      attr.fmt = nhwc_ ? RKNN_TENSOR_NHWC : RKNN_TENSOR_NCHW;
      attr.type = type_;
      // The first tensor of a branch holds logits and the others hold scores, so the two kinds
      // need different quantisation parameters.
      const bool is_box = i % per_branch_ == 0;
      attr.qnt_type =
          type_ == RKNN_TENSOR_FLOAT32 ? RKNN_TENSOR_QNT_NONE : RKNN_TENSOR_QNT_AFFINE_ASYMMETRIC;
      // With these parameters a box logit of 30 is stored as 127 in both 8-bit types. A score of
      // 0.6 is 153 steps of 1/255, stored as 153 in UINT8 and as 153 - 128 = 25 in INT8.
      attr.zp = type_ == RKNN_TENSOR_INT8 ? (is_box ? 0 : -128) : 0;
      attr.scale = type_ == RKNN_TENSOR_FLOAT32 ? 1.0f : (is_box ? 30.0f / 127.0f : 1.0f / 255.0f);
      attrs_.push_back(attr);

      const size_t hw = static_cast<size_t>(g) * g;
      std::vector<uint8_t> bytes;
      for (size_t n = 0; n < values_[i].size(); ++n) {
        // Element n of the serialised order reads NCHW element (channel, cell).
        const size_t ch = nhwc_ ? n % c : n / hw;
        // For the 64-channel tensor of the 20x20 grid, n = 65 is channel 1 of cell 1 in NHWC order
        // but channel 0 of cell 65 in NCHW order.
        const size_t p = nhwc_ ? n / c : n % hw;
        const float v = values_[i][ch * hw + p];
        if (type_ == RKNN_TENSOR_FLOAT32) {
          uint8_t raw[4];
          std::memcpy(raw, &v, 4);
          bytes.insert(bytes.end(), raw, raw + 4);
        } else {
          const long low = type_ == RKNN_TENSOR_INT8 ? -128 : 0;
          // Clamping to the 256 values of the type keeps an out-of-range value from wrapping. The
          // cast to uint8_t preserves the bit pattern of a negative INT8 value, so -128 is stored
          // as byte 0x80.
          const long q = std::max(low, std::min(low + 255, std::lround(v / attr.scale) + attr.zp));
          bytes.push_back(static_cast<uint8_t>(q));
        }
      }
      bytes_.push_back(std::move(bytes));
    }
    for (size_t i = 0; i < bytes_.size(); ++i) {
      rknn_output out;
      std::memset(&out, 0, sizeof(out));
      out.index = static_cast<uint32_t>(i);
      // The record borrows the bytes owned by bytes_, so it must not outlive this object.
      out.buf = bytes_[i].data();
      out.size = static_cast<uint32_t>(bytes_[i].size());
      outputs_.push_back(out);
    }
    return attrs_;
  }
  // Meaningful only after Build, which fills the records.
  const rknn_output* outputs() const { return outputs_.data(); }

 private:
  void Set(uint32_t branch, uint32_t k, uint32_t gx, uint32_t gy, uint32_t channel, float v) {
    // Dropping writes to tensors the head does not have lets FillGolden serve heads without a
    // score sum as well.
    if (k >= per_branch_) return;
    const uint32_t g = kGrids[branch];
    // Class 7 of cell (10, 20) on the 80 grid is element 7 * 6400 + 20 * 80 + 10 = 46410.
    values_[branch * per_branch_ + k][static_cast<size_t>(channel) * g * g + gy * g + gx] = v;
  }

  uint32_t per_branch_;
  bool nhwc_;
  rknn_tensor_type type_;
  // Kept as NCHW floats whatever layout and type were chosen; the conversion happens in Build.
  std::vector<std::vector<float>> values_;
  std::vector<uint32_t> channels_, grids_;
  std::vector<rknn_tensor_attr> attrs_;
  // Backing storage for the buf pointers in outputs_.
  std::vector<std::vector<uint8_t>> bytes_;
  std::vector<rknn_output> outputs_;
};

// The golden cells: a "truck" at stride 8 with distances (2, 3, 4, 5) cells, a "person" at stride
// 32 with (1, 1, 1, 1) and a half-bin side, and a cell with a high class score but a low score sum.
void FillGolden(Heads* h) {
  h->SetBox(0, 10, 20, 2, 3, 4, 5);
  h->SetClass(0, 10, 20, 7, 0.9f);
  h->SetSum(0, 10, 20, 0.9f);
  h->SetBox(2, 5, 5, 1, 1, 1, 1);
  h->SetSide(2, 5, 5, 2, 1, 2);  // right side: bins 1 and 2 equally -> 1.5 cells
  h->SetClass(2, 5, 5, 0, 0.6f);
  h->SetSum(2, 5, 5, 0.6f);
  h->SetBox(1, 30, 30, 2, 2, 2, 2);
  h->SetClass(1, 30, 30, 3, 0.8f);
  h->SetSum(1, 30, 30, 0.2f);  // skipped by the score-sum gate
}

// Sets the three fields the tests vary; the resized size keeps its default.
LetterboxInfo Letterbox(float scale, int pad_x, int pad_y) {
  LetterboxInfo info;
  info.scale = scale;
  info.pad_x = pad_x;
  info.pad_y = pad_y;
  return info;
}

// Builds the tensors anew and decodes them with the default settings, expecting success. A failure
// is reported with the decoder's text but does not stop the test, because a fatal gtest assertion
// cannot be used in a function that returns a value.
std::vector<DetectionBox> Decode(Heads* h, const LetterboxInfo& lb, std::string* error = nullptr) {
  const std::vector<rknn_tensor_attr>& attrs = h->Build();
  std::vector<DetectionBox> boxes;
  std::string err;
  EXPECT_TRUE(DecodeYolov8Outputs(attrs.data(), h->outputs(), h->count(), lb, DecodeSettings(),
                                  &boxes, &err))
      << err;
  if (error != nullptr) *error = err;
  return boxes;
}

void ExpectGoldenBoxes(const std::vector<DetectionBox>& boxes, float score_tolerance) {
  // The fatal check protects the indexing below, though it leaves only this helper, not the
  // calling test. The third golden cell must be absent.
  ASSERT_EQ(boxes.size(), 2u);
  // Truck: model box x (10-2+0.5)*8 = 68 .. (10+4+0.5)*8 = 116, y 140 .. 204; the letterbox
  // (scale 1/2, pad_y 140) of a 1280x720 frame maps it to (136, 0) .. (232, 128).
  EXPECT_EQ(boxes[0].label, "truck");
  EXPECT_EQ(boxes[0].class_id, 7);
  EXPECT_NEAR(boxes[0].score, 0.9f, score_tolerance);
  EXPECT_EQ(boxes[0].x, 136);
  EXPECT_EQ(boxes[0].y, 0);
  // Widths are differences of mapped edges: 232 - 136 = 96 here, and 448 - 288 = 160 for the
  // person with its half-bin side.
  EXPECT_EQ(boxes[0].width, 96);
  EXPECT_EQ(boxes[0].height, 128);
  // Person: x (5-1+0.5)*32 = 144 .. (5+1.5+0.5)*32 = 224, y 144 .. 208 -> frame (288, 8) .. (448, 136).
  EXPECT_EQ(boxes[1].label, "person");
  EXPECT_NEAR(boxes[1].score, 0.6f, score_tolerance);
  EXPECT_EQ(boxes[1].x, 288);
  EXPECT_EQ(boxes[1].y, 8);
  EXPECT_EQ(boxes[1].width, 160);
  EXPECT_EQ(boxes[1].height, 128);
}

TEST(Yolov8DecodeTest, GoldenCellsDecodeToKnownFrameBoxesHighestScoreFirst) {
  Heads h(3, /*nhwc=*/false);
  FillGolden(&h);
  // With float tensors the scores pass through unchanged, so the tolerance is zero.
  ExpectGoldenBoxes(Decode(&h, Letterbox(0.5f, 0, 140)), 0.0f);
}

TEST(Yolov8DecodeTest, NhwcTensorsGiveTheSameDetectionsAsNchw) {
  Heads h(3, /*nhwc=*/true);
  FillGolden(&h);
  ExpectGoldenBoxes(Decode(&h, Letterbox(0.5f, 0, 140)), 0.0f);
}

TEST(Yolov8DecodeTest, EightBitTensorsAreDequantisedWithTheirZeroPointAndScale) {
  for (rknn_tensor_type type : {RKNN_TENSOR_INT8, RKNN_TENSOR_UINT8}) {
    for (bool nhwc : {false, true}) {
      SCOPED_TRACE(std::string(type == RKNN_TENSOR_INT8 ? "INT8" : "UINT8") +
                   (nhwc ? " NHWC" : " NCHW"));
      Heads h(3, nhwc, type);
      FillGolden(&h);
      // Rounding to a step moves a score by about half of 1/255, within the tolerance. The box
      // edges must still match exactly, since the logit 30 falls on the quantised value 127.
      ExpectGoldenBoxes(Decode(&h, Letterbox(0.5f, 0, 140)), 1.0f / 255.0f);
    }
  }
}

TEST(Yolov8DecodeTest, DequantizeValueReadsEachElementType) {
  rknn_tensor_attr attr;
  std::memset(&attr, 0, sizeof(attr));
  const int8_t s8[] = {-128, 0, 127};
  const uint8_t u8[] = {0, 100, 255};
  const float f32[] = {1.5f, -2.0f};
  attr.type = RKNN_TENSOR_INT8;
  attr.zp = -28;
  attr.scale = 0.5f;
  // The result is (value - zero point) * scale: (-128 + 28) * 0.5 = -50 and (127 + 28) * 0.5 =
  // 77.5.
  EXPECT_FLOAT_EQ(DequantizeValue(attr, s8, 0), -50.0f);
  EXPECT_FLOAT_EQ(DequantizeValue(attr, s8, 2), 77.5f);
  attr.type = RKNN_TENSOR_UINT8;
  attr.zp = 100;
  EXPECT_FLOAT_EQ(DequantizeValue(attr, u8, 1), 0.0f);
  EXPECT_FLOAT_EQ(DequantizeValue(attr, u8, 2), 77.5f);
  attr.type = RKNN_TENSOR_FLOAT32;
  // The zero point 100 and scale 0.5 are still set here, and a float element must ignore them.
  EXPECT_FLOAT_EQ(DequantizeValue(attr, f32, 1), -2.0f);
  attr.type = RKNN_TENSOR_INT32;
  // An element type outside the three handled ones reads as 0.
  EXPECT_FLOAT_EQ(DequantizeValue(attr, f32, 0), 0.0f);
}

TEST(Yolov8DecodeTest, OutputCountsThatAreNotThreeBranchesAreRefused) {
  rknn_tensor_attr attrs[12];
  rknn_output outputs[12];
  std::memset(attrs, 0, sizeof(attrs));
  std::memset(outputs, 0, sizeof(outputs));
  // One dummy box shows whether a refused call touched the caller's vector.
  std::vector<DetectionBox> boxes(1);
  // The accepted counts are 6, 9 and 12, that is two, three or four tensors per branch. Three
  // outputs divide evenly as well, but leave a branch with a single tensor.
  for (uint32_t n : {0u, 3u, 4u, 5u, 7u, 8u, 10u}) {
    std::string error;
    EXPECT_FALSE(
        DecodeYolov8Outputs(attrs, outputs, n, LetterboxInfo(), DecodeSettings(), &boxes, &error));
    EXPECT_EQ(error, "Unsupported YOLOv8 output count: " + std::to_string(n));
    EXPECT_EQ(boxes.size(), 1u) << "boxes untouched on failure";
  }
  std::string error;
  EXPECT_FALSE(
      DecodeYolov8Outputs(attrs, nullptr, 9, LetterboxInfo(), DecodeSettings(), &boxes, &error));
  EXPECT_EQ(error, "Post process input is null");
}

TEST(Yolov8DecodeTest, BranchesWhoseTensorsDoNotFitTheirGridAreRefused) {
  Heads h(3, false);
  FillGolden(&h);
  // A copy rather than a reference, so that every case starts from valid records and changes one
  // of them.
  const std::vector<rknn_tensor_attr> good = h.Build();
  struct Case {
    uint32_t index;
    std::vector<uint32_t> dims;
    std::string error;
  };
  // With three tensors per branch, outputs 0 to 2 belong to the 80 grid, 3 to 5 to the 40 grid and
  // 6 to 8 to the 20 grid; within a branch the order is box, class, score sum.
  const std::vector<Case> cases = {
      {3, {1, 68, 40, 40}, "Unsupported YOLOv8 box tensor: output 3 dims [1,68,40,40]"},  // 17 bins
      {0, {64, 80, 80}, "Unsupported YOLOv8 box tensor: output 0 dims [64,80,80]"},
      {4, {1, 79, 40, 40}, "Unsupported YOLOv8 class tensor: output 4 dims [1,79,40,40]"},
      {1,
       {1, 80, 40, 40},
       "Unsupported YOLOv8 class tensor: output 1 dims [1,80,40,40]"},  // other grid
      {8, {1, 1, 10, 20}, "Unsupported YOLOv8 score-sum tensor: output 8 dims [1,1,10,20]"},
  };
  for (const Case& c : cases) {
    std::vector<rknn_tensor_attr> attrs = good;
    // The three-dimensional case leaves the old fourth entry in dims, so the expected text also
    // shows that n_dims limits what is printed.
    attrs[c.index].n_dims = static_cast<uint32_t>(c.dims.size());
    std::copy(c.dims.begin(), c.dims.end(), attrs[c.index].dims);
    std::vector<DetectionBox> boxes(1);
    std::string error;
    EXPECT_FALSE(DecodeYolov8Outputs(attrs.data(), h.outputs(), 9, LetterboxInfo(),
                                     DecodeSettings(), &boxes, &error));
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(boxes.size(), 1u);
  }
  std::vector<rknn_output> missing(h.outputs(), h.outputs() + 9);
  // Output 5 is the score sum of the middle branch: a null buffer is refused there too, with all
  // the dimensions valid.
  missing[5].buf = nullptr;
  std::vector<DetectionBox> boxes;
  std::string error;
  EXPECT_FALSE(DecodeYolov8Outputs(good.data(), missing.data(), 9, LetterboxInfo(),
                                   DecodeSettings(), &boxes, &error));
  EXPECT_EQ(error, "Post process input is null");
}

TEST(Yolov8DecodeTest, SixOutputsHaveNoScoreSumAndTwelveIgnoreTheExtraTensors) {
  for (uint32_t per_branch : {2u, 4u}) {
    SCOPED_TRACE(per_branch * 3);
    Heads h(per_branch, false);
    FillGolden(&h);  // the low score sum of the third cell is not read: it is found too
    const std::vector<DetectionBox> boxes = Decode(&h, Letterbox(1.0f, 0, 0));
    ASSERT_EQ(boxes.size(), 3u);
    // Ordered by score, the extra cell with 0.8 comes between the truck with 0.9 and the person
    // with 0.6.
    EXPECT_EQ(boxes[1].label, "motorcycle");
  }
}

TEST(Yolov8DecodeTest, ThresholdsAreExclusiveForClassesAndInclusiveForTheScoreSum) {
  Heads h(3, false);
  h.SetBox(0, 10, 10, 2, 2, 2, 2);
  // 0.25 has an exact binary form, so the comparisons really happen at equality and separate >
  // from >=.
  h.SetClass(0, 10, 10, 1, 0.25f);  // exactly the threshold: not a candidate
  h.SetSum(0, 10, 10, 0.9f);
  h.SetBox(0, 40, 40, 2, 2, 2, 2);
  h.SetClass(0, 40, 40, 2, 0.5f);
  h.SetSum(0, 40, 40, 0.25f);  // exactly the threshold: the cell is still read
  h.SetBox(0, 60, 60, 2, 2, 2, 2);
  h.SetClass(0, 60, 60, 9, 0.7f);  // equal best scores: the lower class wins
  h.SetClass(0, 60, 60, 4, 0.7f);
  h.SetSum(0, 60, 60, 1.0f);
  const std::vector<DetectionBox> boxes = Decode(&h, Letterbox(1.0f, 0, 0));
  ASSERT_EQ(boxes.size(), 2u);
  // The class 4 cell is further down the grid than the class 2 cell, so its first place comes from
  // its score of 0.7 against 0.5, not from the scan order.
  EXPECT_EQ(boxes[0].class_id, 4);
  EXPECT_EQ(boxes[1].class_id, 2);
}

TEST(Yolov8DecodeTest, NoCandidateSucceedsWithNoBoxes) {
  Heads h(3, false);
  const std::vector<rknn_tensor_attr>& attrs = h.Build();
  // The three stale boxes must be gone afterwards: success replaces the vector even when nothing
  // is found, unlike a refusal.
  std::vector<DetectionBox> boxes(3);
  std::string error;
  EXPECT_TRUE(DecodeYolov8Outputs(attrs.data(), h.outputs(), 9, LetterboxInfo(), DecodeSettings(),
                                  &boxes, &error));
  EXPECT_TRUE(boxes.empty());
}

CandidateBox Box(float x, float y, float w, float h, float score, int cls) {
  CandidateBox b;
  b.x = x;
  b.y = y;
  b.width = w;
  b.height = h;
  b.score = score;
  b.class_id = cls;
  return b;
}

TEST(Yolov8NmsTest, SuppressesOnlySameClassBoxesOverlappingAboveTheThreshold) {
  // IoU of (0,0,10,10) with (0,0,9,5) is 45/100, exactly the threshold: both stay.
  std::vector<CandidateBox> at_threshold = {Box(0, 0, 9, 5, 0.5f, 1), Box(0, 0, 10, 10, 0.9f, 1)};
  EXPECT_FLOAT_EQ(IoU(at_threshold[0], at_threshold[1]), 0.45f);
  ApplyNms(&at_threshold, 0.45f);
  ASSERT_EQ(at_threshold.size(), 2u);
  EXPECT_FLOAT_EQ(at_threshold[0].score, 0.9f);

  // One more row of overlap gives 54/100, above 0.45, and the weaker box goes.
  std::vector<CandidateBox> above = {Box(0, 0, 9, 6, 0.5f, 1), Box(0, 0, 10, 10, 0.9f, 1)};
  ApplyNms(&above, 0.45f);
  ASSERT_EQ(above.size(), 1u);
  EXPECT_FLOAT_EQ(above[0].score, 0.9f);

  // Identical boxes overlap completely, yet both stay because their classes differ.
  std::vector<CandidateBox> other_class = {Box(0, 0, 10, 10, 0.5f, 2), Box(0, 0, 10, 10, 0.9f, 1)};
  ApplyNms(&other_class, 0.45f);
  EXPECT_EQ(other_class.size(), 2u);

  // Boxes that touch at a corner share no area. Two empty boxes have a union of zero, which must
  // give 0 and not the NaN of 0 / 0.
  EXPECT_FLOAT_EQ(IoU(Box(0, 0, 5, 5, 1, 0), Box(5, 5, 5, 5, 1, 0)), 0.0f);
  EXPECT_FLOAT_EQ(IoU(Box(0, 0, 0, 0, 1, 0), Box(0, 0, 0, 0, 1, 0)), 0.0f);
}

TEST(Yolov8DecodeTest, BoxesAreLimitedToTheModelInputNotToThePicture) {
  // A 1920x1080 frame: scale 1/3, pad_y 140. A box reaching into the bottom band ends below 1080;
  // one in the top band starts at 0 with its height shortened.
  Heads h(3, false);
  h.SetBox(2, 10, 17, 1, 1, 1, 2);  // y (17-1+0.5)*32 = 528 .. (17+2+0.5)*32 = 624
  h.SetClass(2, 10, 17, 0, 0.9f);
  h.SetSum(2, 10, 17, 0.9f);
  h.SetBox(2, 3, 4, 1, 1, 1, 1);  // y 112 .. 176: 28 rows of top padding
  h.SetClass(2, 3, 4, 1, 0.8f);
  h.SetSum(2, 3, 4, 0.8f);
  const std::vector<DetectionBox> boxes = Decode(&h, Letterbox(1.0f / 3.0f, 0, 140));
  ASSERT_EQ(boxes.size(), 2u);
  // The expectations repeat the division by a float third, so truncation to int falls the same way
  // as in the decoder. The edges are about 388 * 3 = 1164 and 484 * 3 = 1452, both past the
  // picture's 1080 rows.
  EXPECT_EQ(boxes[0].y, static_cast<int>((528.0f - 140.0f) / (1.0f / 3.0f)));
  EXPECT_EQ(boxes[0].y + boxes[0].height, static_cast<int>((624.0f - 140.0f) / (1.0f / 3.0f)));
  EXPECT_GT(boxes[0].y + boxes[0].height, 1080);
  EXPECT_EQ(boxes[1].y, 0);
  // Of the 64 model rows, 28 lie in the padding and 36 remain, about 108 frame rows instead of
  // 192.
  EXPECT_EQ(boxes[1].height, static_cast<int>(36.0f / (1.0f / 3.0f)));
}

TEST(Yolov8DecodeTest, BoxesNarrowerThanTwoFramePixelsAreDropped) {
  Heads h(3, false);
  h.SetBox(0, 0, 10, 1, 1, 0, 1);  // x -4 .. 4 in the model: 0 .. 4 after the limit
  h.SetClass(0, 0, 10, 0, 0.9f);
  h.SetSum(0, 0, 10, 0.9f);
  EXPECT_EQ(Decode(&h, Letterbox(1.0f, 0, 0)).size(), 1u);
  // Subtracting the padding of 3 turns 0 .. 4 into -3 .. 1, and the limit at 0 leaves a width of
  // 1.
  EXPECT_TRUE(Decode(&h, Letterbox(1.0f, 3, 0)).empty()) << "1 pixel wide after the padding";
}

TEST(Yolov8DecodeTest, CocoLabelsKeepTheirSpellings) {
  // Spellings differ between published lists of these classes, such as "motorbike", "aeroplane" or
  // "sofa", so a changed table would alter the labels that callers see. The last two checks cover
  // the indices just outside 0 .. 79.
  EXPECT_STREQ(CocoLabel(0), "person");
  EXPECT_STREQ(CocoLabel(3), "motorcycle");
  EXPECT_STREQ(CocoLabel(4), "airplane");
  EXPECT_STREQ(CocoLabel(32), "sports ball");
  EXPECT_STREQ(CocoLabel(57), "couch");
  EXPECT_STREQ(CocoLabel(58), "potted plant");
  EXPECT_STREQ(CocoLabel(60), "dining table");
  EXPECT_STREQ(CocoLabel(62), "tv");
  EXPECT_STREQ(CocoLabel(67), "cell phone");
  EXPECT_STREQ(CocoLabel(78), "hair drier");
  EXPECT_STREQ(CocoLabel(79), "toothbrush");
  EXPECT_STREQ(CocoLabel(80), "unknown");
  EXPECT_STREQ(CocoLabel(-1), "unknown");
}

}  // namespace
}  // namespace velkor
