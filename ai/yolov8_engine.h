// Yolov8Engine: a YOLOv8 detector on the NPU runtime.
//
// Lifecycle: construct -> Configure -> LoadModel -> any number of Infer -> UnloadModel or
// destruction. LoadModel may be called again at any time and always starts with an unload; every
// failure returns false, leaves the text in last_error() and, for LoadModel, leaves the engine
// unloaded with no runtime context and no librga handle behind. Infer never unloads.
//
// Threads: no locks; one thread at a time. In tesmora Configure and LoadModel run on the main
// thread before the AI worker starts, Infer on the worker only. The engine logs only the RGA
// fallback notice and the AI-input dump notice; callers log last_error().
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ai/yolov8_postprocess.h"
#include "ai/yolov8_preprocess.h"
#include "common/app_config.h"
#include "common/media_types.h"
#include <rknn_api.h>

namespace velkor {

class Yolov8Engine {
 public:
  Yolov8Engine() = default;
  ~Yolov8Engine();
  Yolov8Engine(const Yolov8Engine&) = delete;
  Yolov8Engine& operator=(const Yolov8Engine&) = delete;

  // Keeps a full copy; of it the engine reads the AI-input dump directory and period and the
  // detail-info switch.
  void Configure(const AppConfigV2& config);
  // Reads the file, creates the runtime context and describes the tensors.
  bool LoadModel(const std::string& path);
  // Releases the librga handles and the runtime context; safe when nothing is loaded. Keeps the
  // thresholds, the RGA flags, the configuration and the dump counter.
  void UnloadModel();
  // Letterbox, optional dump, one run, decoding. True: `result` holds this frame's
  // detections (maybe none); false: `result` is unchanged.
  bool Infer(const brannik::DecodedFrame& frame, DetectionFrame* result);

  bool loaded() const { return loaded_; }
  const std::string& model_path() const { return model_path_; }
  int32_t input_width() const { return input_width_; }
  int32_t input_height() const { return input_height_; }
  const std::string& model_info() const { return model_info_; }
  const std::string& last_error() const { return last_error_; }
  bool outputs_quantized() const { return outputs_quantized_; }
  bool rga_preprocess_available() const { return rga_preprocess_available_; }
  const std::vector<rknn_tensor_attr>& output_attributes() const { return output_attrs_; }

 private:
  friend class Yolov8EngineTesting;

  // Preprocessing (yolov8_engine_testing.h calls these one at a time): RGA first (when the
  // frame has a descriptor and RGA has not failed before), the CPU path otherwise or after the
  // first RGA failure, which is logged once.
  bool PrepareInputImage(const brannik::DecodedFrame& frame, std::vector<uint8_t>* buffer,
                         LetterboxInfo* info);
  bool PrepareInputImageWithRga(const brannik::DecodedFrame& frame, std::vector<uint8_t>* buffer,
                                LetterboxInfo* info);
  bool PrepareInputImageWithCpu(const brannik::DecodedFrame& frame, std::vector<uint8_t>* buffer,
                                LetterboxInfo* info);
  // Writes every N-th model input as a binary PPM when a dump directory is configured.
  bool MaybeDumpAiInput(const std::vector<uint8_t>& buffer, uint64_t pts_ms);
  // Output decoding with this model's output attributes; fills only result->boxes.
  bool PostProcessOutputs(const rknn_output* outputs, const LetterboxInfo& letterbox,
                          DetectionFrame* result);

  void SetError(const std::string& text) { last_error_ = text; }

  bool QueryTensorAttributes();
  bool EnsureReusableInputBuffer();
  bool EnsureRgaSourceHandle(const brannik::DecodedFrame& frame, int32_t rga_format);
  bool EnsureRgaDestinationHandle(std::vector<uint8_t>* buffer);
  void ReleaseRgaPreprocessResources();
  bool CheckFrameSize(const brannik::DecodedFrame& frame);
  // Shape check, buffer sizing, 114 fill and geometry: the common start of both paths.
  bool BeginLetterbox(const brannik::DecodedFrame& frame, std::vector<uint8_t>* buffer,
                      LetterboxInfo* info);

  bool loaded_ = false;
  rknn_context context_ = 0;
  rknn_input_output_num io_num_{0, 0};
  std::vector<rknn_tensor_attr> input_attrs_;
  std::vector<rknn_tensor_attr> output_attrs_;
  bool outputs_quantized_ = false;
  int32_t input_width_ = 640;
  int32_t input_height_ = 640;
  int32_t input_channels_ = 3;
  // Fixed: no option changes them.
  const float score_threshold_ = 0.25f;
  const float nms_threshold_ = 0.45f;
  const bool use_rga_preprocess_ = true;
  bool rga_preprocess_available_ = true;  // cleared for good at the first RGA failure
  std::vector<uint8_t> input_buffer_;     // packed RGB model input
  AppConfigV2 config_;

  // librga handles and the buffer and geometry they were imported for. The source is keyed by
  // the buffer itself (the device and inode behind the descriptor), not by the descriptor's
  // number: each task hands over a duplicate that it closes when done, so the next task's
  // duplicate usually gets the same number for another of the decoder's buffers.
  uint32_t rga_src_handle_ = 0;
  uint32_t rga_dst_handle_ = 0;
  struct SourceKey {
    uint64_t device = 0, inode = 0;  // 0, 0: no buffer
    int32_t width = 0, height = 0, hor_stride = 0, ver_stride = 0, format = -1;
    bool operator==(const SourceKey& o) const {
      return device == o.device && inode == o.inode && width == o.width && height == o.height &&
             hor_stride == o.hor_stride && ver_stride == o.ver_stride && format == o.format;
    }
  };
  SourceKey rga_src_key_;
  const uint8_t* rga_dst_key_ = nullptr;

  uint64_t dump_counter_ = 0;  // never reset
  std::string model_path_;
  std::string last_error_;
  std::string model_info_;
};

}  // namespace velkor
