#include "talvo-metadata/tensor_contract.hpp"

#include <cstring>

#include <fmt/format.h>


namespace talvo::metadata {
namespace {

using dovra::support::err;
using dovra::support::ok;

// ---- Representation: an integer or a name --------------------------------------

// An integer that fits i64: a size, or a choice-ending failure when negative.
ReadResult fixed_dimension(Source& s, const ReadScope&, TensorDimension& out) {
  const int64_t v = static_cast<int64_t>(DOVRA_TRY(s.read_integer(kI64)));
  if (v < 0) return err(settle(s.custom("tensor dimensions must be non-negative")));
  out = TensorDimension::fixed(static_cast<uint64_t>(v));
  return ok;
}

ReadResult named_dimension(Source& s, const ReadScope&, TensorDimension& out) {
  std::string text;
  DOVRA_TRY(s.read_text(text));
  if (text.empty()) return err(settle(s.custom("tensor symbols must not be empty")));
  out = text == "Any" ? TensorDimension::any() : TensorDimension::symbol(std::move(text));
  return ok;
}

constexpr UntaggedForm<TensorDimension> kDimensionForms[] = {&fixed_dimension, &named_dimension};
constexpr UntaggedSchema<TensorDimension> kDimensionSchema{"Representation", kDimensionForms};

// ---- records ------------------------------------------------------------------------

constexpr FieldSpec kPaddedDimensionFields[] = {
    required_field<&PaddedDimension::dimension>("dimension", Text{}),
    required_field<&PaddedDimension::valid_lengths>("valid_lengths", Text{}),
};
constexpr RecordSchema kPaddedDimensionSchema{"struct PaddedDimension", kPaddedDimensionFields,
                                              UnknownKeyPolicy::Reject};

constexpr FieldSpec kOwnershipLevelFields[] = {
    required_field<&OwnershipLevel::offsets>("offsets", Text{}),
    required_field<&OwnershipLevel::owner>("owner", Text{}),
    optional_field<&OwnershipLevel::extent>("extent", UnitEnum<OwnershipExtent>{}),
};
constexpr RecordSchema kOwnershipLevelSchema{"struct OwnershipLevel", kOwnershipLevelFields,
                                             UnknownKeyPolicy::Reject};

namespace layout = batch_layout;

constexpr FieldSpec kRequestAlignedFields[] = {
    required_field<&layout::RequestAligned::axis>("axis", Usize{}),
};
constexpr RecordSchema kRequestAlignedSchema{"struct variant BatchLayout::RequestAligned", kRequestAlignedFields,
                                             UnknownKeyPolicy::Reject};
constexpr FieldSpec kRequestExpandedFields[] = {
    required_field<&layout::RequestExpanded::axis>("axis", Usize{}),
    required_field<&layout::RequestExpanded::factor>("factor", Usize{}),
};
constexpr RecordSchema kRequestExpandedSchema{"struct variant BatchLayout::RequestExpanded", kRequestExpandedFields,
                                              UnknownKeyPolicy::Reject};
constexpr FieldSpec kTokenPackedFields[] = {
    required_field<&layout::TokenPacked::axis>("axis", Usize{}),
    required_field<&layout::TokenPacked::levels>("levels", List<Record<OwnershipLevel>>{}),
};
constexpr RecordSchema kTokenPackedSchema{"struct variant BatchLayout::TokenPacked", kTokenPackedFields,
                                          UnknownKeyPolicy::Reject};

constexpr std::string_view kLayoutTags[] = {"shared", "request_aligned", "request_expanded", "token_packed",
                                            "runtime_sequence_state"};
constexpr TaggedVariant kLayoutVariants[] = {
    unit_variant<BatchLayout, 0>("Shared"),
    struct_variant<BatchLayout, 1>("RequestAligned"),
    struct_variant<BatchLayout, 2>("RequestExpanded"),
    struct_variant<BatchLayout, 3>("TokenPacked"),
    unit_variant<BatchLayout, 4>("RuntimeSequenceState"),
};
constexpr TaggedEnumSchema kTensorContractLayoutSchema =
    tagged_enum<BatchLayout>("BatchLayout", "internally tagged enum BatchLayout", kLayoutTags, kLayoutVariants);

BatchLayout shared_layout() { return layout::Shared{}; }

constexpr FieldSpec kTensorContractFields[] = {
    required_field<&TensorContract::dtype>("dtype", Text{}),
    required_field<&TensorContract::shape>("shape", List<Untagged<TensorDimension>>{}),
    defaulted_field<&TensorContract::optional>("optional", Bool{}),
    optional_in_text<&TensorContract::batch_layout, &shared_layout, Written::UnlessDefault>("batch_layout",
                                                                                          Tagged<BatchLayout>{}),
    defaulted_field<&TensorContract::padding, Written::UnlessDefault>("padding", List<Record<PaddedDimension>>{}),
};
constexpr RecordSchema kTensorContractSchema{"struct TensorContract", kTensorContractFields,
                                             UnknownKeyPolicy::Reject};

}  // namespace

WriteResult write_untagged(const TensorDimension& d) {
  if (const auto* f = std::get_if<TensorDimension::Fixed>(&d.value))
    return json::JsonValue(json::JsonNumber::from_u64(f->extent));
  if (const auto* n = std::get_if<TensorDimension::Symbol>(&d.value)) return json::JsonValue(n->name);
  return json::JsonValue("Any");
}

namespace {

// ---- equality ------------------------------------------------------------------------

// The element type a dtype names: the three short aliases by their full names.
std::string_view canonical_dtype(std::string_view dtype) {
  if (dtype.size() != 4) return dtype;
  if (std::memcmp(dtype.data(), "fp32", 4) == 0) return "float32";
  if (std::memcmp(dtype.data(), "fp16", 4) == 0) return "float16";
  if (std::memcmp(dtype.data(), "bf16", 4) == 0) return "bfloat16";
  return dtype;
}

// An absent layout is `shared`.
bool layouts_eq(const std::optional<BatchLayout>& a, const std::optional<BatchLayout>& b) {
  const bool a_shared = !a || std::holds_alternative<layout::Shared>(*a);
  const bool b_shared = !b || std::holds_alternative<layout::Shared>(*b);
  if (a_shared || b_shared) return a_shared == b_shared;
  return *a == *b;
}

// Only two fixed extents can disagree: a symbol or "Any" matches anything.
bool extents_agree(const TensorDimension& a, const TensorDimension& b) {
  const auto* x = std::get_if<TensorDimension::Fixed>(&a.value);
  const auto* y = std::get_if<TensorDimension::Fixed>(&b.value);
  return x == nullptr || y == nullptr || x->extent == y->extent;
}

}  // namespace

const UntaggedSchema<TensorDimension>& untagged_schema(const TensorDimension*) { return kDimensionSchema; }
const RecordSchema& record_schema(const PaddedDimension*) { return kPaddedDimensionSchema; }
const RecordSchema& record_schema(const OwnershipLevel*) { return kOwnershipLevelSchema; }
const RecordSchema& record_schema(const TensorContract*) { return kTensorContractSchema; }

namespace batch_layout {
const RecordSchema& record_schema(const RequestAligned*) { return kRequestAlignedSchema; }
const RecordSchema& record_schema(const RequestExpanded*) { return kRequestExpandedSchema; }
const RecordSchema& record_schema(const TokenPacked*) { return kTokenPackedSchema; }
const TaggedEnumSchema& tagged_schema(const BatchLayout*) { return kTensorContractLayoutSchema; }
}  // namespace batch_layout

std::string_view batch_layout_kind_name(const BatchLayout& layout) { return kLayoutTags[layout.index()]; }

std::string describe_batch_layout(const BatchLayout& layout) {
  if (const auto* l = std::get_if<layout::RequestAligned>(&layout))
    return fmt::format("request_aligned on axis {}", l->axis);
  if (const auto* l = std::get_if<layout::RequestExpanded>(&layout))
    return fmt::format("request_expanded on axis {} with factor {}", l->axis, l->factor);
  if (const auto* l = std::get_if<layout::TokenPacked>(&layout)) return fmt::format("token_packed on axis {}", l->axis);
  return std::string(batch_layout_kind_name(layout));
}

bool ownership_levels_eq(const std::vector<OwnershipLevel>& a, const std::vector<OwnershipLevel>& b) {
  return a == b;
}

bool padded_dimensions_eq(const std::vector<PaddedDimension>& a, const std::vector<PaddedDimension>& b) {
  return a == b;
}

bool tensor_contract_eq(const TensorContract& a, const TensorContract& b) {
  if (canonical_dtype(a.dtype) != canonical_dtype(b.dtype)) return false;
  if (a.shape.size() != b.shape.size()) return false;
  if (!layouts_eq(a.batch_layout, b.batch_layout)) return false;
  if (!padded_dimensions_eq(a.padding, b.padding)) return false;
  for (size_t i = 0; i < a.shape.size(); ++i)
    if (!extents_agree(a.shape[i], b.shape[i])) return false;
  return true;
}

std::vector<OwnershipLevelPort> ownership_level_ports(const std::optional<std::vector<OwnershipLevel>>& levels) {
  std::vector<OwnershipLevelPort> ports;
  if (!levels) return ports;
  ports.reserve(2 * levels->size());
  for (size_t i = 0; i < levels->size(); ++i) {
    ports.push_back({"offsets", i, (*levels)[i].offsets});
    ports.push_back({"owner", i, (*levels)[i].owner});
  }
  return ports;
}

}  // namespace talvo::metadata
