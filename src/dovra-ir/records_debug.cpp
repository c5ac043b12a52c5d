// Debug forms of the graph records: field names in declaration order.
#include <fmt/format.h>

#include "dovra-ir/graph.hpp"
#include "dovra-support/text.hpp"

namespace dovra::ir {

using support::DebugStruct;
using support::DebugTuple;

void debug_write(std::string& out, const Dim& d) {
  if (d.is_static())
    DebugTuple(out, "Static").field(*d.static_extent()).finish();
  else
    DebugTuple(out, "Symbolic").field(*d.symbol()).finish();
}

void debug_write(std::string& out, const LayoutFormat& f) {
  switch (f.kind) {
    case LayoutFormat::Kind::Contiguous: out += "Contiguous"; break;
    case LayoutFormat::Kind::ChannelsLast: out += "ChannelsLast"; break;
    case LayoutFormat::Kind::Blocked: DebugTuple(out, "Blocked").field(f.block_size).finish(); break;
    case LayoutFormat::Kind::Custom: out += "Custom"; break;
  }
}

void debug_write(std::string& out, const TensorLayout& l) {
  DebugStruct(out, "TensorLayout")
      .field("strides", l.strides)
      .field("format", l.format)
      .field("alignment", l.alignment)
      .finish();
}

void debug_write(std::string& out, const SymbolConstraints& c) {
  DebugStruct(out, "SymbolConstraints")
      .field("id", c.id)
      .field("name", c.name)
      .field("min", c.min)
      .field("max", c.max)
      .field("divisible_by", c.divisible_by)
      .finish();
}

void debug_write(std::string& out, const ValueType& t) {
  if (auto* x = std::get_if<TensorType>(&t.v))
    DebugStruct(out, "Tensor").field("dtype", x->dtype).field("shape", x->shape).finish();
  else if (auto* x = std::get_if<SequenceType>(&t.v))
    DebugTuple(out, "Sequence").field(x->element).finish();
  else if (auto* x = std::get_if<OptionalType>(&t.v))
    DebugTuple(out, "Optional").field(x->element).finish();
  else if (auto* x = std::get_if<MapType>(&t.v))
    DebugStruct(out, "Map").field("key", x->key).field("value", x->value).finish();
  else if (auto* x = std::get_if<SparseTensorType>(&t.v))
    DebugStruct(out, "SparseTensor").field("dtype", x->dtype).field("shape", x->shape).finish();
}

void debug_write(std::string& out, const TensorData& t) {
  DebugStruct(out, "TensorData")
      .field("name", t.name)
      .field("dtype", t.dtype)
      .field("dims", t.dims)
      .field("data", t.data)
      .field("strings", t.strings)
      .finish();
}

void debug_write(std::string& out, const SparseTensorData& t) {
  DebugStruct(out, "SparseTensorData")
      .field("values", t.values)
      .field("indices", t.indices)
      .field("dims", t.dims)
      .finish();
}

namespace {
// Byte strings print as lists of numbers.
struct ByteList {
  const std::string& s;
};
void debug_write(std::string& out, ByteList b) {
  support::debug_write_list(out, reinterpret_cast<const uint8_t*>(b.s.data()),
                            reinterpret_cast<const uint8_t*>(b.s.data()) + b.s.size());
}
}  // namespace

void debug_write(std::string& out, const AttributeValue& a) {
  static constexpr const char* kNames[] = {
      "Int",           "Float", "String", "Ints",   "Floats",    "Strings", "Tensor",
      "Tensors",       "SparseTensor", "SparseTensors", "Graph", "Graphs", "TypeProto",
      "TypeProtos"};
  DebugTuple t(out, kNames[a.v.index()]);
  std::visit(
      [&](const auto& x) {
        using X = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<X, std::string>) {
          t.field(ByteList{x});
        } else if constexpr (std::is_same_v<X, std::vector<std::string>>) {
          std::vector<ByteList> lists;
          for (const auto& s : x) lists.push_back(ByteList{s});
          t.field(lists);
        } else {
          t.field(x);
        }
      },
      a.v);
  t.finish();
}

void debug_write(std::string& out, const InitializerData& d) {
  if (const TensorData* t = d.inline_data()) {
    DebugTuple(out, "Inline").field(*t).finish();
    return;
  }
  const ExternalInitializer& e = *d.external();
  DebugStruct(out, "External")
      .field("path", e.path)
      .field("offset", e.offset)
      .field("length", e.length)
      .field("dtype", e.dtype)
      .field("dims", e.dims)
      .finish();
}

void debug_write(std::string& out, const ModelFunction& f) {
  DebugStruct(out, "ModelFunction")
      .field("domain", f.domain)
      .field("name", f.name)
      .field("inputs", f.inputs)
      .field("outputs", f.outputs)
      .field("attributes", f.attributes)
      .field("has_attribute_refs", f.has_attribute_refs)
      .field("body", f.body)
      .finish();
}

void debug_write(std::string& out, const Node& n) {
  DebugStruct(out, "Node")
      .field("id", n.id)
      .field("name", n.name)
      .field("op_type", n.op_type)
      .field("domain", n.domain)
      .field("version", n.version)
      .field("inputs", n.inputs)
      .field("outputs", n.outputs)
      .field("attributes", n.attributes)
      .field("doc_string", n.doc_string)
      .field("device", n.device)
      .field("exec_order", n.exec_order)
      .finish();
}

void debug_write(std::string& out, const Value& v) {
  DebugStruct(out, "Value")
      .field("id", v.id)
      .field("name", v.name)
      .field("dtype", v.dtype)
      .field("shape", v.shape)
      .field("layout", v.layout)
      .field("device", v.device)
      .field("producer", v.producer)
      .field("consumers", v.consumers)
      .field("is_graph_input", v.is_graph_input)
      .field("is_graph_output", v.is_graph_output)
      .finish();
}

void debug_write(std::string& out, const Graph& g) {
  DebugStruct(out, "Graph")
      .field("nodes", g.nodes)
      .field("values", g.values)
      .field("inputs", g.inputs)
      .field("outputs", g.outputs)
      .field("initializers", g.initializers)
      .field("symbol_constraints", g.symbol_constraints)
      .field("symbol_unifications", g.symbol_unifications)
      .field("symbol_derivations", g.symbol_derivations)
      .field("symbol_opaque", g.symbol_opaque)
      .field("inference_symbol_floor", g.inference_symbol_floor)
      .field("opset_imports", g.opset_imports)
      .field("subgraphs", g.subgraphs)
      .field("model_functions", g.model_functions)
      .field("ambiguous_model_functions", g.ambiguous_model_functions)
      .field("next_symbol", g.next_symbol)
      .field("symbol_names", g.symbol_names)
      .field("unknown_value_types", g.unknown_value_types)
      .field("unknown_value_shapes", g.unknown_value_shapes)
      .finish();
}

}  // namespace dovra::ir
