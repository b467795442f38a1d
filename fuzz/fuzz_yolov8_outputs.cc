// The YOLOv8 output decoder on model outputs of any count, shape, layout and element type, as a
// foreign model file can present them. Each output buffer holds exactly the elements its dims
// announce (as the runtime hands them over), so a read past a tensor is a finding.
//
// Input: [count] [layout/type] [zero point] [scale] [input size] [letterbox: 4 bytes]
//        then per output 4 bytes of dims, then the bytes that fill the buffers (repeated).
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ai/yolov8_postprocess.h"

namespace {

class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
  const uint8_t* rest() const { return data_ + at_; }
  size_t rest_size() const { return at_ < size_ ? size_ - at_ : 0; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Reader in(data, size);
  const uint32_t count = in.Byte() % 16;
  const uint8_t kind = in.Byte();
  const rknn_tensor_format fmt = (kind & 1) ? RKNN_TENSOR_NHWC : RKNN_TENSOR_NCHW;
  const rknn_tensor_type types[] = {RKNN_TENSOR_FLOAT32, RKNN_TENSOR_INT8, RKNN_TENSOR_UINT8};
  const rknn_tensor_type type = types[(kind >> 1) % 3];
  const bool affine = (kind & 8) != 0;
  const int32_t zp = static_cast<int8_t>(in.Byte());
  const float scale = (in.Byte() + 1) / 64.0f;

  velkor::DecodeSettings settings;
  settings.input_width = settings.input_height = 32 * (1 + in.Byte() % 40);
  velkor::LetterboxInfo letterbox;
  letterbox.scale = (in.Byte() % 200 + 1) / 100.0f;
  letterbox.pad_x = in.Byte();
  letterbox.pad_y = in.Byte();
  letterbox.resized_width = settings.input_width - 2 * letterbox.pad_x;
  letterbox.resized_height = settings.input_height - 2 * letterbox.pad_y;
  in.Byte();

  std::vector<rknn_tensor_attr> attrs(count);
  for (uint32_t i = 0; i < count; ++i) {
    rknn_tensor_attr& a = attrs[i];
    std::memset(&a, 0, sizeof(a));
    a.index = i;
    a.n_dims = 4;
    const uint32_t channels = in.Byte();
    const uint32_t rows = in.Byte() % 24;
    const uint32_t cols = in.Byte() % 24;
    a.dims[0] = 1 + in.Byte() % 2;
    if (fmt == RKNN_TENSOR_NHWC) {
      a.dims[1] = rows, a.dims[2] = cols, a.dims[3] = channels;
    } else {
      a.dims[1] = channels, a.dims[2] = rows, a.dims[3] = cols;
    }
    a.n_elems = a.dims[0] * channels * rows * cols;
    a.fmt = fmt;
    a.type = type;
    a.qnt_type = affine ? RKNN_TENSOR_QNT_AFFINE_ASYMMETRIC : RKNN_TENSOR_QNT_NONE;
    a.zp = zp;
    a.scale = scale;
  }

  // Buffers as the runtime presents them: raw 8-bit for affine 8-bit outputs, floats otherwise.
  const bool raw = affine && type != RKNN_TENSOR_FLOAT32;
  std::vector<std::vector<uint8_t>> buffers(count);
  std::vector<rknn_output> outputs(count);
  const uint8_t* pool = in.rest();
  const size_t pool_size = in.rest_size();
  for (uint32_t i = 0; i < count; ++i) {
    const size_t elements = attrs[i].n_elems;
    std::vector<uint8_t>& buffer = buffers[i];
    if (raw) {
      buffer.resize(elements);
      for (size_t e = 0; e < elements; ++e) buffer[e] = pool_size ? pool[(e + i) % pool_size] : 0;
    } else {
      buffer.resize(elements * sizeof(float));
      for (size_t e = 0; e < elements; ++e) {
        const float value =
            pool_size ? (static_cast<int>(pool[(e + i) % pool_size]) - 128) / 16.0f : 0.0f;
        std::memcpy(&buffer[e * sizeof(float)], &value, sizeof(float));
      }
    }
    outputs[i].index = i;
    outputs[i].want_float = raw ? 0 : 1;
    outputs[i].buf = buffer.empty() ? nullptr : buffer.data();
    outputs[i].size = static_cast<uint32_t>(buffer.size());
  }

  std::vector<velkor::DetectionBox> boxes;
  std::string error;
  if (velkor::DecodeYolov8Outputs(attrs.data(), outputs.data(), count, letterbox, settings, &boxes,
                                  &error)) {
    for (const velkor::DetectionBox& box : boxes) {
      if (!(box.score >= settings.score_threshold) || box.label.empty()) std::abort();
    }
  } else if (error.empty() || !boxes.empty()) {
    std::abort();  // a failure says why and leaves the result untouched
  }
  return 0;
}
