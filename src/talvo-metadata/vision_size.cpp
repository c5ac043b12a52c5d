#include "talvo-metadata/vision_size.hpp"

namespace talvo::metadata {
namespace {

constexpr FieldSpec kDimensionsFields[] = {
    required_field<&VisionDimensions::width>("width", U32{}),
    required_field<&VisionDimensions::height>("height", U32{}),
};
constexpr RecordSchema kDimensionsSchema{"struct Dimensions", kDimensionsFields, UnknownKeyPolicy::Skip};

ReadResult edge(Source& s, const ReadScope& scope, VisionSizeSpec& out) {
  uint32_t v = 0;
  DOVRA_TRY(U32::read(s, scope, v));
  out.value = v;
  return dovra::support::ok;
}

// Only the mapping form: [640, 480] is no size.
ReadResult dimensions(Source& s, const ReadScope& scope, VisionSizeSpec& out) {
  // Untagged forms always read from buffered content.
  const Content* c = s.lend_content();
  if (c != nullptr && c->kind() != Content::Kind::Map)
    return dovra::support::err(
        s.custom(invalid_type(describe_content(*c, s.dialect()), kDimensionsSchema.expectation)));
  VisionDimensions d;
  DOVRA_TRY(Record<VisionDimensions>::read(s, scope, d));
  out.value = d;
  return dovra::support::ok;
}

constexpr UntaggedForm<VisionSizeSpec> kSizeForms[] = {&edge, &dimensions};
constexpr UntaggedSchema<VisionSizeSpec> kSizeSchema{"VisionSizeSpec", kSizeForms};

}  // namespace

const RecordSchema& record_schema(const VisionDimensions*) { return kDimensionsSchema; }
const UntaggedSchema<VisionSizeSpec>& untagged_schema(const VisionSizeSpec*) { return kSizeSchema; }

WriteResult write_untagged(const VisionSizeSpec& size) {
  if (const auto* e = std::get_if<uint32_t>(&size.value)) return U32::write(*e);
  return Record<VisionDimensions>::write(std::get<VisionDimensions>(size.value));
}

}  // namespace talvo::metadata
