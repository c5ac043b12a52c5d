#include "talvo-engine/scan/onnx_scan.hpp"

#include "dovra-support/text.hpp"
#include "onnx-std/decode.hpp"
#include "onnx-std/schema_binding.hpp"

namespace talvo::engine {
namespace {

using dovra::onnx_std::FieldDescriptor;
using dovra::onnx_std::FieldType;
using dovra::onnx_std::MessageDescriptor;
using dovra::onnx_std::binding::kOps;
using dovra::onnx_std::binding::message;
using dovra::onnx_std::binding::scalar;

// The tables refer to one another (a graph holds nodes whose attributes hold
// graphs), so the descriptors are declared before their field lists.
extern const MessageDescriptor kScanStringEntry;
extern const MessageDescriptor kScanAttribute;
extern const MessageDescriptor kScanNode;
extern const MessageDescriptor kScanGraph;
extern const MessageDescriptor kScanModel;

// Field numbers and names are those of the mirrored ONNX messages; fields in
// ascending number, as the decoder's lookup expects.
constexpr FieldDescriptor kStringEntryFields[] = {
    scalar<FieldType::String, &ScanStringEntryProto::key>("key", 1),
    scalar<FieldType::String, &ScanStringEntryProto::value>("value", 2),
};

constexpr FieldDescriptor kAttributeFields[] = {
    scalar<FieldType::String, &ScanAttributeProto::name>("name", 1),
    message<&ScanAttributeProto::g>("g", 6, &kScanGraph),
    message<&ScanAttributeProto::graphs>("graphs", 11, &kScanGraph),
};

constexpr FieldDescriptor kNodeFields[] = {
    scalar<FieldType::String, &ScanNodeProto::name>("name", 3),
    scalar<FieldType::String, &ScanNodeProto::op_type>("op_type", 4),
    message<&ScanNodeProto::attribute>("attribute", 5, &kScanAttribute),
    scalar<FieldType::String, &ScanNodeProto::domain>("domain", 7),
    message<&ScanNodeProto::metadata_props>("metadata_props", 9, &kScanStringEntry),
};

constexpr FieldDescriptor kGraphFields[] = {
    message<&ScanGraphProto::node>("node", 1, &kScanNode),
    scalar<FieldType::String, &ScanGraphProto::name>("name", 2),
    message<&ScanGraphProto::metadata_props>("metadata_props", 16, &kScanStringEntry),
};

constexpr FieldDescriptor kModelFields[] = {
    message<&ScanModelProto::graph>("graph", 7, &kScanGraph),
    message<&ScanModelProto::metadata_props>("metadata_props", 14, &kScanStringEntry),
};

// Error paths name each message by its simple name ("ScanNodeProto").
template <class S>
constexpr MessageDescriptor describe(std::string_view full_name, std::span<const FieldDescriptor> fields) {
  return {full_name, full_name.substr(full_name.rfind('.') + 1), fields, {}, &kOps<S>};
}

constinit const MessageDescriptor kScanStringEntry =
    describe<ScanStringEntryProto>("talvo.engine.ScanStringEntryProto", kStringEntryFields);
constinit const MessageDescriptor kScanAttribute =
    describe<ScanAttributeProto>("talvo.engine.ScanAttributeProto", kAttributeFields);
constinit const MessageDescriptor kScanNode = describe<ScanNodeProto>("talvo.engine.ScanNodeProto", kNodeFields);
constinit const MessageDescriptor kScanGraph = describe<ScanGraphProto>("talvo.engine.ScanGraphProto", kGraphFields);
constinit const MessageDescriptor kScanModel = describe<ScanModelProto>("talvo.engine.ScanModelProto", kModelFields);

}  // namespace

std::string ScanDecodeError::debug() const {
  std::string out;
  dovra::support::DebugTuple(out, "ScanDecodeError").field(message).finish();
  return out;
}

dovra::support::Result<ScanModelProto, ScanDecodeError> decode_scan_model_proto(std::span<const uint8_t> bytes) {
  ScanModelProto model;
  // The scan messages declare few fields, so what they skip is charged to
  // the nesting budget as a message would be.
  auto decoded = dovra::onnx_std::decode_message(kScanModel, &model, bytes,
                                                 dovra::onnx_std::UnknownFields::SkipWithinBudget);
  if (!decoded) return dovra::support::err(ScanDecodeError{decoded.error().message()});
  return model;
}

bool is_control_flow_node(const ScanNodeProto& node) {
  if (!node.domain.empty() && node.domain != "ai.onnx") return false;
  return node.op_type == "If" || node.op_type == "Loop" || node.op_type == "Scan";
}

bool main_graph_free_of_control_flow(const ScanModelProto& model) {
  if (!model.graph) return false;
  for (const ScanNodeProto& node : model.graph->node) {
    if (is_control_flow_node(node)) return false;
  }
  return true;
}

}  // namespace talvo::engine
