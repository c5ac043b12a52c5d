#include "talvo-metadata/kv_cache_layout.hpp"

namespace talvo::metadata {
namespace {

using Dims = List<UnitEnum<KvStrideDim>>;

constexpr FieldSpec kAxisStridesFields[] = {
    defaulted_field<&KvAxisStrides::batch>("batch", Dims{}),
    defaulted_field<&KvAxisStrides::head>("head", Dims{}),
    defaulted_field<&KvAxisStrides::seq>("seq", Dims{}),
    defaulted_field<&KvAxisStrides::head_dim>("head_dim", Dims{}),
};
constexpr RecordSchema kAxisStridesSchema{"struct KvAxisStrides", kAxisStridesFields, UnknownKeyPolicy::Skip};

constexpr FieldSpec kStrideDescriptorFields[] = {
    required_field<&KvStrideDescriptor::strides>("strides", Record<KvAxisStrides>{}),
    defaulted_field<&KvStrideDescriptor::reservation_offset_elements>("reservation_offset_elements", U64{}),
    optional_field<&KvStrideDescriptor::reservation_seq_slots>("reservation_seq_slots", U64{}),
};
constexpr RecordSchema kStrideDescriptorSchema{"struct KvStrideDescriptor", kStrideDescriptorFields,
                                               UnknownKeyPolicy::Skip};

ReadResult named(Source& s, const ReadScope& scope, KvCacheLayout& out) {
  KvNamedLayout name{};
  DOVRA_TRY(UnitEnum<KvNamedLayout>::read(s, scope, name));
  out.value = name;
  return dovra::support::ok;
}

ReadResult stride_descriptor(Source& s, const ReadScope& scope, KvCacheLayout& out) {
  KvStrideDescriptor d;
  DOVRA_TRY(Record<KvStrideDescriptor>::read(s, scope, d));
  out.value = std::move(d);
  return dovra::support::ok;
}

constexpr UntaggedForm<KvCacheLayout> kLayoutForms[] = {&named, &stride_descriptor};
constexpr UntaggedSchema<KvCacheLayout> kKvCacheLayoutLayoutSchema{"KvCacheLayout", kLayoutForms};

}  // namespace

const RecordSchema& record_schema(const KvAxisStrides*) { return kAxisStridesSchema; }
const RecordSchema& record_schema(const KvStrideDescriptor*) { return kStrideDescriptorSchema; }
const UntaggedSchema<KvCacheLayout>& untagged_schema(const KvCacheLayout*) { return kKvCacheLayoutLayoutSchema; }

WriteResult write_untagged(const KvCacheLayout& layout) {
  if (const auto* n = std::get_if<KvNamedLayout>(&layout.value)) return UnitEnum<KvNamedLayout>::write(*n);
  return Record<KvStrideDescriptor>::write(std::get<KvStrideDescriptor>(layout.value));
}

}  // namespace talvo::metadata
