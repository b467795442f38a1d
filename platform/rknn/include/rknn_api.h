// The NPU runtime's C interface, as this project calls it: create a context from model bytes,
// query the tensor counts, attributes and the last run's duration, set the input, run, fetch and
// release the outputs, destroy the context.
//
// This is the PC stand-in of the board's librknnrt (built on OpenCV DNN); a board build links the
// vendor library instead, so only the names, values and behaviour relied upon appear here.
//
// Contract of the stand-in:
// - Every call returns RKNN_SUCC (0) or a negative RKNN_ERR_* code; nothing throws.
// - rknn_init takes the model bytes (copied; the caller may free them on return) and accepts:
//   (a) a plain ONNX model: exactly one graph input of shape [1, 3, H, W] (static), which receives
//       the RGB picture scaled to 0..1 as YOLOv8 exports expect; its outputs are presented as
//       FP32 NCHW, in the order of the graph's outputs;
//   (b) a standard single-output YOLOv8 export (`export format=onnx`, [1, 4 + classes, anchors]):
//       it is presented in the board's head layout instead, nine outputs, per stride (finest
//       first) the box distribution [1, 4 x bins, g, g] as the graph computes it, the class
//       scores after the sigmoid [1, classes, g, g] and their sum limited to 0..1 [1, 1, g, g],
//       named box_sS, cls_sS and score_sum_sS for stride S. The head is found by its structure
//       (per stride a Concat on the channel axis of the box and class tensors, flattened by a
//       Reshape, the strides joined by a Concat on the anchor axis); the graph runs only up to
//       those tensors, the decode after them is cut off. A single-output graph without such a
//       head is taken as (a);
//   (c) the stand-in's container: the header below, then the bytes of such an ONNX model. The
//       header says how the runtime presents the tensors, as a converted board model would.
//   The ONNX graph must load in OpenCV 4.6: opset 7 to 13 with operators OpenCV implements, a
//   `kernel_shape` attribute on every Conv, Clip in its attribute form only (opset < 11), static
//   shapes. Anything else (garbage, an empty graph, a vendor .rknn file) fails with a negative
//   code and a line "E RKNN: rknn_init: <why>" on standard error. rknn_init runs the network once
//   on a zero picture, so a model that cannot run fails there too.
// - The input is presented as the board presents it, [1, H, W, 3] UINT8 NHWC, unless the
//   container says otherwise. rknn_inputs_set accepts UINT8 or FP32 pixels in NHWC or NCHW order
//   (0..255; pass_through 0) of exactly H*W*3 elements.
// - rknn_run runs the forward pass synchronously and records its wall time, which query code
//   RKNN_QUERY_PERF_RUN returns in microseconds.
// - Outputs of an 8-bit container are really quantised from the network's float outputs with the
//   declared zero point and scale (round half away from zero, saturated): want_float = 0 returns
//   those bytes, want_float = 1 the dequantised floats (q - zp) * scale. FP16 outputs are rounded
//   to half precision: want_float = 0 returns the halves, want_float = 1 them widened to floats.
//   FP32 outputs are floats either way. NHWC outputs are the NCHW results transposed. Buffers of is_prealloc = 0 belong to
//   the context and stay valid until rknn_outputs_release (or the next rknn_outputs_get, or
//   rknn_destroy).
// - One context may be used by one thread at a time; different contexts run in parallel. OpenCV's
//   own thread pool runs the forward pass: one thread by default, RKNN_STANDIN_THREADS=N for N
//   (0: every core). The board's NPU takes no CPU time from the video, so the thread that calls
//   rknn_run is given nice 10 at its first run and keeps it.
//
// Container layout (all little-endian):
//   offset  0: 8 bytes  magic "TSRKNN01"
//   offset  8: uint32   header bytes = 24 + 8 * output count (the ONNX model starts there)
//   offset 12: uint32   version, 1
//   offset 16: uint8    input layout (RKNN_TENSOR_NCHW or RKNN_TENSOR_NHWC)
//   offset 17: uint8    input type (RKNN_TENSOR_FLOAT32, _INT8 or _UINT8)
//   offset 18: uint8    output layout (RKNN_TENSOR_NCHW or RKNN_TENSOR_NHWC)
//   offset 19: uint8    output type (RKNN_TENSOR_FLOAT32, _FLOAT16, _INT8 or _UINT8)
//   offset 20: uint32   output count, equal to the graph's
//   offset 24: per output: int32 zero point, float32 scale (> 0; ignored for FP32)
//   tools/models/yolov8_graph.py writes this form.
#pragma once

#include <cstdint>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint64_t rknn_context;

// Results.
#define RKNN_SUCC 0
#define RKNN_ERR_FAIL -1
#define RKNN_ERR_MALLOC_FAIL -4
#define RKNN_ERR_PARAM_INVALID -5
#define RKNN_ERR_MODEL_INVALID -6
#define RKNN_ERR_CTX_INVALID -7
#define RKNN_ERR_INPUT_INVALID -8
#define RKNN_ERR_OUTPUT_INVALID -9

#define RKNN_MAX_DIMS 16
#define RKNN_MAX_NAME_LEN 256

// Query codes of rknn_query.
typedef enum _rknn_query_cmd {
  RKNN_QUERY_IN_OUT_NUM = 0,   // rknn_input_output_num
  RKNN_QUERY_INPUT_ATTR = 1,   // rknn_tensor_attr, index set by the caller
  RKNN_QUERY_OUTPUT_ATTR = 2,  // rknn_tensor_attr, index set by the caller
  RKNN_QUERY_PERF_RUN = 4,     // rknn_perf_run: the last rknn_run, microseconds
} rknn_query_cmd;

// Layout codes.
typedef enum _rknn_tensor_format {
  RKNN_TENSOR_NCHW = 0,
  RKNN_TENSOR_NHWC = 1,
  RKNN_TENSOR_NC1HWC2 = 2,
  RKNN_TENSOR_UNDEFINED = 3,
} rknn_tensor_format;

// Element-type codes.
typedef enum _rknn_tensor_type {
  RKNN_TENSOR_FLOAT32 = 0,
  RKNN_TENSOR_FLOAT16 = 1,
  RKNN_TENSOR_INT8 = 2,
  RKNN_TENSOR_UINT8 = 3,
  RKNN_TENSOR_INT16 = 4,
  RKNN_TENSOR_UINT16 = 5,
  RKNN_TENSOR_INT32 = 6,
  RKNN_TENSOR_UINT32 = 7,
  RKNN_TENSOR_INT64 = 8,
  RKNN_TENSOR_BOOL = 9,
  RKNN_TENSOR_INT4 = 10,
  RKNN_TENSOR_BFLOAT16 = 11,
} rknn_tensor_type;

// Quantisation-type codes.
typedef enum _rknn_tensor_qnt_type {
  RKNN_TENSOR_QNT_NONE = 0,
  RKNN_TENSOR_QNT_DFP = 1,
  RKNN_TENSOR_QNT_AFFINE_ASYMMETRIC = 2,
} rknn_tensor_qnt_type;

typedef struct _rknn_input_output_num {
  uint32_t n_input;
  uint32_t n_output;
} rknn_input_output_num;

typedef struct _rknn_tensor_attr {
  uint32_t index;  // set by the caller of the query
  uint32_t n_dims;
  uint32_t dims[RKNN_MAX_DIMS];  // in the order of `fmt`
  char name[RKNN_MAX_NAME_LEN];
  uint32_t n_elems;
  uint32_t size;  // bytes of the tensor as presented
  rknn_tensor_format fmt;
  rknn_tensor_type type;
  rknn_tensor_qnt_type qnt_type;
  int8_t fl;    // DFP only; 0 here
  int32_t zp;   // affine zero point
  float scale;  // affine scale
} rknn_tensor_attr;

typedef struct _rknn_perf_run {
  int64_t run_duration;  // microseconds
} rknn_perf_run;

typedef struct _rknn_input {
  uint32_t index;
  void* buf;
  uint32_t size;  // bytes
  uint8_t pass_through;
  rknn_tensor_type type;
  rknn_tensor_format fmt;
} rknn_input;

typedef struct _rknn_output {
  uint8_t want_float;   // 1: dequantised floats; 0: the tensor as presented
  uint8_t is_prealloc;  // 1: `buf` of `size` bytes is the caller's
  uint32_t index;
  void* buf;      // filled by rknn_outputs_get unless is_prealloc
  uint32_t size;  // bytes
} rknn_output;

// `extend` is unused (may be null); `flag` 0.
int rknn_init(rknn_context* context, void* model, uint32_t size, uint32_t flag, void* extend);
int rknn_destroy(rknn_context context);
// `size` must be at least the size of the record the command fills.
int rknn_query(rknn_context context, rknn_query_cmd cmd, void* info, uint32_t size);
int rknn_inputs_set(rknn_context context, uint32_t n_inputs, rknn_input inputs[]);
// `extend` is unused (may be null).
int rknn_run(rknn_context context, void* extend);
int rknn_outputs_get(rknn_context context, uint32_t n_outputs, rknn_output outputs[], void* extend);
int rknn_outputs_release(rknn_context context, uint32_t n_outputs, rknn_output outputs[]);

#ifdef __cplusplus
}
#endif
