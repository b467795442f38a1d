/*
 * Prepares the model bytes given to rknn_init, working directly on the protobuf wire format.
 * LoadContext calls in order: SplitModelFile removes a container header if present,
 * ReadOnnxModelInfo collects names, shapes and nodes, FindExportHead searches them for the
 * per-stride tensors, and CutGraph writes a shorter model ending there. The parsers share one
 * scheme, a loop over WireReader::Next that consumes or skips each field. Search and cut both walk
 * backwards from tensor names through Producers and NodesNeededFor. Nodes are identified by index,
 * so CutGraph needs the OnnxModelInfo read from the same bytes. No state is kept between calls.
 */
#include "platform/rknn/rknn_model_file.h"

#include <cstring>
#include <map>
#include <set>

namespace rknn_standin {
namespace {

// Listed as single characters so that there is no terminating NUL: sizeof(kMagic) is exactly the 8
// bytes compared and skipped.
constexpr char kMagic[8] = {'T', 'S', 'R', 'K', 'N', 'N', '0', '1'};
constexpr size_t kFixedHeaderBytes = 24;

// Assembles the value byte by byte, so neither the alignment of p nor the host's byte order
// matters. The caller makes sure that 4 bytes are there. Bytes 60 00 00 00 (hex) give 96.
uint32_t ReadU32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// One length-delimited protobuf message, read field by field.
class WireReader {
 public:
  // Keeps pointers only, so the buffer must outlive the reader and everything Bytes returns from
  // it.
  WireReader(const uint8_t* data, size_t size) : p_(data), end_(data + size) {}

  bool AtEnd() const { return p_ == end_; }
  bool failed() const { return failed_; }
  const uint8_t* position() const { return p_; }

  // Reads the next key; false at the end or on malformed input (then failed() is true).
  bool Next(uint32_t* field, uint32_t* wire_type) {
    // A clean end and an earlier failure both give false here, which is why the parse loops finish
    // by asking failed().
    if (AtEnd() || failed_) return false;
    uint64_t key = 0;
    // A key is the field number times 8 plus the wire type: 0x3a is 58, so field 7 with wire type
    // 2. Protobuf field numbers run from 1 to 2^29 - 1, so anything else means the bytes are not a
    // message.
    if (!Varint(&key) || (key >> 3) == 0 || (key >> 3) > 0x1fffffff) return Fail();
    *field = static_cast<uint32_t>(key >> 3);
    *wire_type = static_cast<uint32_t>(key & 7);
    return true;
  }

  // Seven bits per byte, lowest group first, the top bit marking that more follow: AC 02 (hex)
  // gives 0x2c + (2 << 7) = 44 + 256 = 300.
  bool Varint(uint64_t* value) {
    *value = 0;
    // Shifts 0, 7, ... 63 allow ten bytes, enough for 64 bits. If the tenth still has its top bit
    // set, the loop runs out and the read fails.
    for (int shift = 0; shift < 64; shift += 7) {
      if (p_ == end_) return Fail();
      const uint8_t byte = *p_++;
      *value |= static_cast<uint64_t>(byte & 0x7f) << shift;
      if ((byte & 0x80) == 0) return true;
    }
    return Fail();
  }

  bool Bytes(const uint8_t** data, size_t* size) {
    uint64_t length = 0;
    // The length comes from the file, so it is compared with the bytes left, in 64 bits, before it
    // is narrowed to size_t or added to the pointer.
    if (!Varint(&length) || length > static_cast<uint64_t>(end_ - p_)) return Fail();
    *data = p_;
    *size = static_cast<size_t>(length);
    p_ += length;
    return true;
  }

  bool String(std::string* out) {
    const uint8_t* data = nullptr;
    size_t size = 0;
    if (!Bytes(&data, &size)) return false;
    out->assign(reinterpret_cast<const char*>(data), size);
    return true;
  }

  // Must directly follow the Next that gave wire_type, before any of the value is read; otherwise
  // the next key would be looked for in the middle of a value.
  bool Skip(uint32_t wire_type) {
    uint64_t ignored = 0;
    const uint8_t* data = nullptr;
    size_t size = 0;
    switch (wire_type) {
      case 0:
        return Varint(&ignored);
      case 1:
        return Advance(8);
      case 2:
        return Bytes(&data, &size);
      case 5:
        return Advance(4);
      default:
        return Fail();  // groups (3, 4) do not occur in ONNX
    }
  }

 private:
  bool Advance(size_t n) {
    // Compares counts instead of forming p_ + n, which could point beyond the buffer.
    if (static_cast<size_t>(end_ - p_) < n) return Fail();
    p_ += n;
    return true;
  }
  bool Fail() {
    // The failure is permanent: from here on Next returns false, so a caller's loop cannot resume
    // at a wrong position.
    failed_ = true;
    return false;
  }

  // p_ stays within the buffer, up to and including end_, since each advance is checked first. The
  // subtraction end_ - p_ therefore cannot be negative.
  const uint8_t* p_;
  const uint8_t* end_;
  bool failed_ = false;
};

// Reads the embedded message of a length-delimited field into `parse`.
template <typename Parse>
bool Embedded(WireReader* outer, Parse parse) {
  const uint8_t* data = nullptr;
  size_t size = 0;
  if (!outer->Bytes(&data, &size)) return false;
  // The inner reader sees the field's bytes alone, and the outer one has already moved past them.
  // A damaged inner message thus cannot read into the field that follows it.
  WireReader inner(data, size);
  return parse(&inner) && !inner.failed();
}

// TensorShapeProto.Dimension: 1 dim_value, 2 dim_param.
bool ParseDimension(WireReader* r, int64_t* dim) {
  *dim = -1;
  uint32_t field = 0, wire = 0;
  // A symbolic dimension (dim_param) goes through Skip and leaves -1, which LoadContext then
  // refuses as a height or width.
  while (r->Next(&field, &wire)) {
    uint64_t value = 0;
    if (field == 1 && wire == 0) {
      if (!r->Varint(&value)) return false;
      *dim = static_cast<int64_t>(value);
    } else if (!r->Skip(wire)) {
      return false;
    }
  }
  return !r->failed();
}

// ValueInfoProto: 1 name, 2 type { 1 tensor_type { 1 elem_type, 2 shape { 1 dim } } }.
bool ParseValueInfo(WireReader* r, OnnxValue* value) {
  // The three lambdas are defined innermost first, because each captures the one it descends into.
  // They append to value->dims in wire order, so [1, 3, 640, 640] keeps its axis order; a value
  // without a shape keeps dims empty.
  auto parse_shape = [value](WireReader* shape) {
    uint32_t field = 0, wire = 0;
    while (shape->Next(&field, &wire)) {
      if (field == 1 && wire == 2) {
        int64_t dim = -1;
        if (!Embedded(shape, [&dim](WireReader* d) { return ParseDimension(d, &dim); }))
          return false;
        value->dims.push_back(dim);
      } else if (!shape->Skip(wire)) {
        return false;
      }
    }
    return !shape->failed();
  };
  // elem_type is skipped: the element type of a graph input or output is not recorded.
  auto parse_tensor_type = [&parse_shape](WireReader* tensor) {
    uint32_t field = 0, wire = 0;
    while (tensor->Next(&field, &wire)) {
      if (field == 2 && wire == 2) {
        if (!Embedded(tensor, parse_shape)) return false;
      } else if (!tensor->Skip(wire)) {
        return false;
      }
    }
    return !tensor->failed();
  };
  auto parse_type = [&parse_tensor_type](WireReader* type) {
    uint32_t field = 0, wire = 0;
    while (type->Next(&field, &wire)) {
      if (field == 1 && wire == 2) {
        if (!Embedded(type, parse_tensor_type)) return false;
      } else if (!type->Skip(wire)) {
        return false;
      }
    }
    return !type->failed();
  };
  uint32_t field = 0, wire = 0;
  while (r->Next(&field, &wire)) {
    if (field == 1 && wire == 2) {
      if (!r->String(&value->name)) return false;
    } else if (field == 2 && wire == 2) {
      if (!Embedded(r, parse_type)) return false;
    } else if (!r->Skip(wire)) {
      return false;
    }
  }
  return !r->failed();
}

// AttributeProto: 1 name, 3 i. Only the integer "axis" is kept.
bool ParseAttribute(WireReader* r, OnnxNode* node) {
  // Name and integer are collected first and judged after the loop, since protobuf does not
  // promise the order of fields. An axis of -1 arrives as the varint 2^64 - 1 and becomes -1 again
  // in the cast.
  std::string name;
  bool has_int = false;
  uint64_t value = 0;
  uint32_t field = 0, wire = 0;
  while (r->Next(&field, &wire)) {
    if (field == 1 && wire == 2) {
      if (!r->String(&name)) return false;
    } else if (field == 3 && wire == 0) {
      if (!r->Varint(&value)) return false;
      has_int = true;
    } else if (!r->Skip(wire)) {
      return false;
    }
  }
  if (name == "axis" && has_int) {
    node->has_axis = true;
    node->axis = static_cast<int64_t>(value);  // int64 in two's complement
  }
  return !r->failed();
}

// NodeProto: 1 input, 2 output, 4 op_type, 5 attribute.
bool ParseNode(WireReader* r, OnnxNode* node) {
  uint32_t field = 0, wire = 0;
  while (r->Next(&field, &wire)) {
    std::string text;
    if ((field == 1 || field == 2 || field == 4) && wire == 2) {
      if (!r->String(&text)) return false;
      // The order of inputs must be kept: FindExportHead tells the box tensor from the class
      // tensor by position.
      if (field == 1) node->inputs.push_back(std::move(text));
      if (field == 2) node->outputs.push_back(std::move(text));
      if (field == 4) node->op_type = std::move(text);
    } else if (field == 5 && wire == 2) {
      if (!Embedded(r, [node](WireReader* a) { return ParseAttribute(a, node); })) return false;
    } else if (!r->Skip(wire)) {
      return false;
    }
  }
  return !r->failed();
}

// GraphProto: 1 node, 5 initializer (TensorProto, 8 name), 11 input, 12 output.
bool ParseGraph(WireReader* r, OnnxModelInfo* info) {
  std::vector<OnnxValue> inputs;
  std::set<std::string> initializers;
  uint32_t field = 0, wire = 0;
  while (r->Next(&field, &wire)) {
    if (field == 1 && wire == 2) {
      OnnxNode node;
      if (!Embedded(r, [&node](WireReader* n) { return ParseNode(n, &node); })) return false;
      info->nodes.push_back(std::move(node));
    } else if ((field == 11 || field == 12) && wire == 2) {
      OnnxValue value;
      if (!Embedded(r, [&value](WireReader* v) { return ParseValueInfo(v, &value); })) return false;
      (field == 11 ? inputs : info->outputs).push_back(std::move(value));
    } else if (field == 5 && wire == 2) {
      std::string name;
      // Only the tensor's name is read. The weights are stepped over without a copy, so reading a
      // large model stays cheap.
      auto parse_tensor = [&name](WireReader* t) {
        uint32_t f = 0, w = 0;
        while (t->Next(&f, &w)) {
          if (f == 8 && w == 2) {
            if (!t->String(&name)) return false;
          } else if (!t->Skip(w)) {
            return false;
          }
        }
        return !t->failed();
      };
      if (!Embedded(r, parse_tensor)) return false;
      initializers.insert(name);
    } else if (!r->Skip(wire)) {
      return false;
    }
  }
  // Done after the loop because the initializers may come after the inputs in the file. Older ONNX
  // models list their weights as graph inputs too; without this filter LoadContext would count
  // them and refuse the model for having more than one input.
  for (auto& input : inputs) {
    if (initializers.count(input.name) == 0) info->inputs.push_back(std::move(input));
  }
  return !r->failed();
}

// OperatorSetIdProto: 1 domain, 2 version.
bool ParseOpset(WireReader* r, std::string* domain, int64_t* version) {
  uint32_t field = 0, wire = 0;
  while (r->Next(&field, &wire)) {
    uint64_t value = 0;
    if (field == 1 && wire == 2) {
      if (!r->String(domain)) return false;
    } else if (field == 2 && wire == 0) {
      if (!r->Varint(&value)) return false;
      *version = static_cast<int64_t>(value);
    } else if (!r->Skip(wire)) {
      return false;
    }
  }
  return !r->failed();
}

// The inverse of WireReader::Varint. 300 is 0x12c: the first byte is the low eight bits of 0x1ac,
// so AC, and the remaining 2 ends the number as 02. Zero is written as one zero byte.
void PutVarint(std::vector<uint8_t>* out, uint64_t value) {
  while (value >= 0x80) {
    out->push_back(static_cast<uint8_t>(value | 0x80));
    value >>= 7;
  }
  out->push_back(static_cast<uint8_t>(value));
}

void PutBytesField(std::vector<uint8_t>* out, uint32_t field, const uint8_t* data, size_t size) {
  // Wire type 2 marks a length-delimited field: for field 12 the key is 12 * 8 + 2 = 98.
  PutVarint(out, static_cast<uint64_t>(field) << 3 | 2);
  PutVarint(out, size);
  out->insert(out->end(), data, data + size);
}

// The GraphProto with only the nodes `keep` marks (in the order of the node fields) and `outputs`
// as its outputs.
std::vector<uint8_t> CutGraphProto(const uint8_t* data, size_t size, const std::vector<bool>& keep,
                                   const std::vector<std::string>& outputs) {
  std::vector<uint8_t> out;
  WireReader r(data, size);
  size_t node = 0;
  uint32_t field = 0, wire = 0;
  // start is taken before Next reads the key, so the range copied below holds key, length and
  // payload unchanged, including fields that ParseGraph does not interpret.
  for (const uint8_t* start = r.position(); r.Next(&field, &wire); start = r.position()) {
    if (!r.Skip(wire)) break;  // cannot happen: the graph was read once already
    // node advances once per node field, dropped or not, and the short circuit leaves it alone for
    // other fields. That keeps it in step with the indices of info.nodes, from which keep was
    // made. The old graph outputs (field 12) are dropped because the new ones are appended below.
    const bool dropped = (field == 1 && !keep[node++]) || field == 12;
    if (!dropped) out.insert(out.end(), start, r.position());
  }
  // ValueInfoProto { 1 name, 2 type { 1 tensor_type { 1 elem_type FLOAT, 2 shape {} } } }: a
  // float tensor of a shape the network works out.
  const uint8_t float_tensor[] = {0x0a, 0x04, 0x08, 0x01, 0x12, 0x00};
  for (const std::string& name : outputs) {
    // Built in a buffer of its own because its length has to be written ahead of its content.
    std::vector<uint8_t> value_info;
    PutBytesField(&value_info, 1, reinterpret_cast<const uint8_t*>(name.data()), name.size());
    PutBytesField(&value_info, 2, float_tensor, sizeof(float_tensor));
    PutBytesField(&out, 12, value_info.data(), value_info.size());
  }
  return out;
}

// The index of the node that computes each tensor.
std::map<std::string, size_t> Producers(const OnnxModelInfo& info) {
  std::map<std::string, size_t> producer;
  for (size_t i = 0; i < info.nodes.size(); ++i) {
    // Graph inputs and initializers get no entry, which is how the callers recognise that the walk
    // ends there. If a name were produced twice, the later node would count.
    for (const std::string& output : info.nodes[i].outputs) producer[output] = i;
  }
  return producer;
}

// Per node (by index), whether `tensors` are computed from it.
std::vector<bool> NodesNeededFor(const OnnxModelInfo& info,
                                 const std::map<std::string, size_t>& producer,
                                 std::vector<std::string> tensors) {
  // A backward walk with tensors, taken by value, as its work list. For a chain a -> Conv -> b ->
  // Relu -> c, asking for b marks the Conv and leaves the Relu out.
  std::vector<bool> needed(info.nodes.size(), false);
  while (!tensors.empty()) {
    auto it = producer.find(tensors.back());
    tensors.pop_back();
    // Skipping marked nodes keeps shared branches from being walked again and makes the loop end
    // even if the graph had a cycle.
    if (it == producer.end() || needed[it->second]) continue;
    needed[it->second] = true;
    const OnnxNode& node = info.nodes[it->second];
    tensors.insert(tensors.end(), node.inputs.begin(), node.inputs.end());
  }
  return needed;
}

}  // namespace

bool FindExportHead(const OnnxModelInfo& info, ExportHead* head) {
  // With several outputs LoadContext presents the graph's own outputs, as for a plain model.
  if (info.outputs.size() != 1) return false;
  const std::map<std::string, size_t> producer = Producers(info);
  // Yields the node that computes the tensor if it has the wanted operator, else null. The pointer
  // refers into info.nodes, so info must stay unchanged while it is used.
  auto made_by = [&](const std::string& tensor, const char* op_type) -> const OnnxNode* {
    auto it = producer.find(tensor);
    return it != producer.end() && info.nodes[it->second].op_type == op_type
               ? &info.nodes[it->second]
               : nullptr;
  };
  // Limits the search to nodes the output depends on, so a similar Concat in an unused branch
  // cannot be taken for the head.
  const std::vector<bool> needed = NodesNeededFor(info, producer, {info.outputs[0].name});
  for (size_t i = 0; i < info.nodes.size(); ++i) {
    const OnnxNode& anchors = info.nodes[i];
    // The flattened tensors have three axes, so 2 and -1 name the same one. The Concat per stride
    // joins tensors of four axes, where 1 and -3 are both the channel axis.
    if (anchors.op_type != "Concat" || !anchors.has_axis ||
        (anchors.axis != 2 && anchors.axis != -1) || anchors.inputs.size() < 2 || !needed[i]) {
      continue;
    }
    ExportHead found;
    for (const std::string& input : anchors.inputs) {
      const OnnxNode* flatten = made_by(input, "Reshape");
      const OnnxNode* join =
          flatten && !flatten->inputs.empty() ? made_by(flatten->inputs[0], "Concat") : nullptr;
      // Leaving the loop early makes found.boxes shorter than anchors.inputs, and the comparison
      // below then rejects this Concat: with three inputs and a mismatch at the last, 2 is not 3.
      if (!join || !join->has_axis || (join->axis != 1 && join->axis != -3) ||
          join->inputs.size() != 2)
        break;
      // Position alone decides: first input box, second class logits. Shapes are not known here;
      // LoadContext passes the computed tensors to DescribeExportHead afterwards.
      found.boxes.push_back(join->inputs[0]);
      found.class_logits.push_back(join->inputs[1]);
    }
    if (found.boxes.size() == anchors.inputs.size()) {
      *head = std::move(found);
      return true;
    }
  }
  return false;
}

std::vector<uint8_t> CutGraph(const uint8_t* data, size_t size, const OnnxModelInfo& info,
                              const std::vector<std::string>& outputs) {
  const std::vector<bool> keep = NodesNeededFor(info, Producers(info), outputs);
  std::vector<uint8_t> out;
  WireReader model(data, size);
  uint32_t field = 0, wire = 0;
  for (const uint8_t* start = model.position(); model.Next(&field, &wire);
       start = model.position()) {
    // The graph is the one field that changes. Its new length differs from the old, so key and
    // length are written afresh; the model's other fields are copied byte for byte.
    if (field == 7 && wire == 2) {
      const uint8_t* graph = nullptr;
      size_t graph_size = 0;
      if (!model.Bytes(&graph, &graph_size)) break;
      const std::vector<uint8_t> cut = CutGraphProto(graph, graph_size, keep, outputs);
      PutBytesField(&out, 7, cut.data(), cut.size());
    } else {
      if (!model.Skip(wire)) break;
      out.insert(out.end(), start, model.position());
    }
  }
  return out;
}

bool SplitModelFile(const uint8_t* data, size_t size, Presentation* presentation,
                    const uint8_t** onnx, size_t* onnx_size, std::string* error) {
  *presentation = Presentation();
  // The size is tested first so that memcmp stays inside a short buffer. In the plain case
  // zero_points and scales remain empty, and LoadContext fills them with 0 and 1 per output.
  if (size < sizeof(kMagic) || std::memcmp(data, kMagic, sizeof(kMagic)) != 0) {
    *onnx = data;
    *onnx_size = size;
    return true;
  }
  // The fixed fields read below, up to offset 23, rely on this check.
  if (size < kFixedHeaderBytes) {
    *error = "container header truncated";
    return false;
  }
  const uint32_t header_bytes = ReadU32(data + 8);
  const uint32_t version = ReadU32(data + 12);
  const uint8_t input_fmt = data[16], input_type = data[17];
  const uint8_t output_fmt = data[18], output_type = data[19];
  const uint32_t outputs = ReadU32(data + 20);
  if (version != 1) {
    *error = "container version " + std::to_string(version) + " is not 1";
    return false;
  }
  // The limit of 1024 is tested before the multiplication, so 8 * outputs cannot wrap in 32 bits.
  // Nine outputs need a header of 24 + 72 = 96 bytes, and header_bytes <= size then covers every
  // entry read in the loop below.
  if (outputs == 0 || outputs > 1024 || header_bytes != kFixedHeaderBytes + 8 * outputs ||
      header_bytes > size) {
    *error = "container header size does not match its output count";
    return false;
  }
  auto layout_ok = [](uint8_t fmt) { return fmt == RKNN_TENSOR_NCHW || fmt == RKNN_TENSOR_NHWC; };
  auto is_8bit = [](uint8_t type) { return type == RKNN_TENSOR_INT8 || type == RKNN_TENSOR_UINT8; };
  if (!layout_ok(input_fmt) || !layout_ok(output_fmt)) {
    *error = "container layout is neither NCHW nor NHWC";
    return false;
  }
  // Half precision is accepted for outputs only; an input must be FP32 or 8-bit.
  if ((input_type != RKNN_TENSOR_FLOAT32 && !is_8bit(input_type)) ||
      (output_type != RKNN_TENSOR_FLOAT32 && output_type != RKNN_TENSOR_FLOAT16 &&
       !is_8bit(output_type))) {
    *error = "container type is none of FP32, FP16 (outputs), INT8 and UINT8";
    return false;
  }
  presentation->input_fmt = static_cast<rknn_tensor_format>(input_fmt);
  presentation->input_type = static_cast<rknn_tensor_type>(input_type);
  presentation->output_fmt = static_cast<rknn_tensor_format>(output_fmt);
  presentation->output_type = static_cast<rknn_tensor_type>(output_type);
  for (uint32_t i = 0; i < outputs; ++i) {
    const uint8_t* entry = data + kFixedHeaderBytes + 8 * i;
    int32_t zero_point = 0;
    float scale = 0.0f;
    // Copied with memcpy because the caller's buffer may have any alignment. The bytes are taken
    // in host order, which matches the container on a little-endian machine.
    std::memcpy(&zero_point, entry, 4);
    std::memcpy(&scale, entry + 4, 4);
    if (is_8bit(output_type)) {
      const int32_t low = output_type == RKNN_TENSOR_INT8 ? -128 : 0;
      // Quantize divides by the scale, so zero must not get through; written as a negation, the
      // test also rejects NaN. The zero point must be a value of the type itself: -128..127 for
      // INT8, 0..255 for UINT8.
      if (!(scale > 0.0f) || zero_point < low || zero_point > low + 255) {
        *error = "container output " + std::to_string(i) + " has an invalid zero point or scale";
        return false;
      }
    }
    // Stored for the float types as well, since LoadContext compares the length of zero_points
    // with the number of presented outputs.
    presentation->zero_points.push_back(zero_point);
    presentation->scales.push_back(scale);
  }
  *onnx = data + header_bytes;
  *onnx_size = size - header_bytes;
  // onnx points into data and owns nothing. If the header fills the whole file onnx_size is 0, and
  // ReadOnnxModelInfo then refuses it for lack of a graph.
  return true;
}

bool ReadOnnxModelInfo(const uint8_t* data, size_t size, OnnxModelInfo* info, std::string* error) {
  *info = OnnxModelInfo();
  WireReader model(data, size);
  bool has_graph = false;
  uint32_t field = 0, wire = 0;
  while (model.Next(&field, &wire)) {
    uint64_t value = 0;
    bool ok = true;
    if (field == 1 && wire == 0) {  // ir_version
      ok = model.Varint(&value);
      info->ir_version = static_cast<int64_t>(value);
    } else if (field == 7 && wire == 2) {  // graph
      ok = Embedded(&model, [info](WireReader* g) { return ParseGraph(g, info); });
      has_graph = true;
    } else if (field == 8 && wire == 2) {  // opset_import
      std::string domain;
      int64_t version = 0;
      ok = Embedded(&model, [&](WireReader* o) { return ParseOpset(o, &domain, &version); });
      // A model may declare several operator sets. Only the default domain, written as an empty or
      // absent name or as "ai.onnx", sets opset; a custom domain's version is ignored.
      if (domain.empty() || domain == "ai.onnx") info->opset = version;
    } else {
      ok = model.Skip(wire);
    }
    if (!ok) break;
  }
  // ONNX files carry no magic number, so the presence of a graph and a positive ir_version serve
  // to tell a model from other bytes.
  if (model.failed() || !has_graph || info->ir_version <= 0) {
    *error = "not an ONNX model";
    return false;
  }
  // Initializers have been taken out of inputs by now, so a graph whose listed inputs are all
  // weights is refused here too.
  if (info->inputs.empty() || info->outputs.empty()) {
    *error = "the ONNX graph has no input or no output";
    return false;
  }
  return true;
}

}  // namespace rknn_standin
