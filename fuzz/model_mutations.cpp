#include "model_mutations.hpp"

#include <cstring>
#include <iterator>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "onnx-std/decode.hpp"
#include "onnx-std/encode.hpp"

namespace dovra::fuzzing {
namespace {

using onnx_std::GraphProto;
using onnx_std::ModelProto;
using onnx_std::TensorShapeProto;
using onnx_std::TypeProto;
using onnx_std::ValueInfoProto;
using Dimension = TensorShapeProto::Dimension;

// Extents at the edges of what sizes, products and signed arithmetic hold.
constexpr int64_t kExtents[] = {-1, 0, 1, 2, 3, 4, 8, 64, 1000, int64_t{1} << 31, int64_t{1} << 32,
                                int64_t{1} << 40, int64_t{1} << 62, std::numeric_limits<int64_t>::max(),
                                std::numeric_limits<int64_t>::min()};
// Names that bind across inputs, "?" and "" that exporters write for unknown.
const char* const kParams[] = {"N", "M", "batch", "seq", "?", ""};

template <class T>
T& pick(std::vector<T>& items, std::minstd_rand& rng) {
  return items[rng() % items.size()];
}

Dimension random_dim(std::minstd_rand& rng) {
  Dimension d;
  switch (rng() % 3) {
    case 0: d.value = kExtents[rng() % std::size(kExtents)]; break;
    case 1: d.value = std::string(kParams[rng() % std::size(kParams)]); break;
    default: break;  // neither: an unknown extent
  }
  return d;
}

TypeProto random_tensor_type(std::minstd_rand& rng) {
  TypeProto t;
  auto& tensor = t.value.emplace<TypeProto::Tensor>();
  tensor.elem_type = static_cast<int32_t>(rng() % 28);
  if (rng() % 4 != 0) {
    auto& shape = tensor.shape.emplace();
    for (unsigned rank = rng() % 5; rank > 0; --rank) shape.dim.push_back(random_dim(rng));
  }
  return t;
}

// Every declared value of the graph and of the subgraphs inside it, and
// every value name its nodes use.
struct Declarations {
  std::vector<ValueInfoProto*> infos;
  std::vector<GraphProto*> graphs;
  std::vector<std::string> names;

  void collect(GraphProto& g) {
    graphs.push_back(&g);
    for (auto* list : {&g.input, &g.output, &g.value_info})
      for (ValueInfoProto& v : *list) infos.push_back(&v);
    for (auto& node : g.node) {
      names.insert(names.end(), node.input.begin(), node.input.end());
      names.insert(names.end(), node.output.begin(), node.output.end());
      for (auto& attr : node.attribute) {
        if (attr.g) collect(*attr.g);
        for (GraphProto& sub : attr.graphs) collect(sub);
      }
    }
  }
};

// The dims of a value's tensor type, created when it has none.
std::vector<Dimension>& dims_of(ValueInfoProto& v) {
  TypeProto& type = v.type.get_or_emplace();
  auto* tensor = std::get_if<TypeProto::Tensor>(&type.value);
  if (tensor == nullptr) tensor = &type.value.emplace<TypeProto::Tensor>();
  return tensor->shape.get_or_emplace().dim;
}

void mutate_type(ValueInfoProto& v, std::minstd_rand& rng) {
  std::vector<Dimension>& dims = dims_of(v);
  switch (rng() % 7) {
    case 0:
      if (!dims.empty()) {
        dims[rng() % dims.size()] = random_dim(rng);
        break;
      }
      [[fallthrough]];
    case 1: dims.insert(dims.begin() + static_cast<std::ptrdiff_t>(rng() % (dims.size() + 1)), random_dim(rng)); break;
    case 2:
      if (!dims.empty()) dims.erase(dims.begin() + static_cast<std::ptrdiff_t>(rng() % dims.size()));
      break;
    case 3: std::get<TypeProto::Tensor>(v.type->value).shape.reset(); break;  // rank unknown
    case 4: dims.clear(); break;                                               // a scalar
    case 5: std::get<TypeProto::Tensor>(v.type->value).elem_type = static_cast<int32_t>(rng() % 28); break;
    default: v.type.reset(); break;
  }
}

void mutate_value_info(Declarations& decl, std::minstd_rand& rng) {
  GraphProto& g = *pick(decl.graphs, rng);
  switch (rng() % 3) {
    case 0:
      if (!decl.names.empty()) {
        ValueInfoProto v;
        v.name = pick(decl.names, rng);
        v.type = random_tensor_type(rng);
        g.value_info.push_back(std::move(v));
      }
      break;
    case 1:
      if (!g.value_info.empty()) g.value_info.erase(g.value_info.begin() + static_cast<std::ptrdiff_t>(rng() % g.value_info.size()));
      break;
    default:
      if (!g.value_info.empty() && !decl.names.empty()) g.value_info[rng() % g.value_info.size()].name = pick(decl.names, rng);
      break;
  }
}

}  // namespace

size_t mutate_declared_types(uint8_t* data, size_t size, size_t max_size, std::minstd_rand& rng) {
  auto decoded = onnx_std::decode_model(std::span<const uint8_t>(data, size));
  if (!decoded || !decoded->graph) return 0;
  ModelProto& model = *decoded;
  Declarations decl;
  decl.collect(*model.graph);
  if (!decl.infos.empty() && rng() % 3 != 0)
    mutate_type(*pick(decl.infos, rng), rng);
  else
    mutate_value_info(decl, rng);
  std::vector<uint8_t> encoded = onnx_std::encode_model(model);
  if (encoded.size() > max_size) return 0;
  std::memcpy(data, encoded.data(), encoded.size());
  return encoded.size();
}

}  // namespace dovra::fuzzing
