#include "talvo-scheduler/governor.hpp"

#include <fmt/format.h>

#include <cmath>

#include "dovra-support/event.hpp"
#include "dovra-support/text.hpp"

namespace talvo::scheduler {

using dovra::support::err;

namespace {

constexpr std::string_view kTarget = "talvo_scheduler::governor";

double default_fraction(std::string_view tier) {
  if (tier == kVramTier) return static_cast<double>(0.9f);  // held as f32: 0.8999999761581421
  if (tier == kHostRamTier) return 0.25;
  return 1.0;
}

// round(fraction × capacity), halves away from zero, saturating into u64.
uint64_t scale_capacity(double fraction, uint64_t capacity) {
  double v = std::round(fraction * static_cast<double>(capacity));
  if (!(v > 0)) return 0;
  if (v >= 18446744073709551616.0) return UINT64_MAX;
  return static_cast<uint64_t>(v);
}

void warn(std::string message, std::vector<dovra::support::EventField> fields) {
  if (!dovra::support::event_enabled(dovra::support::EventLevel::Warn, kTarget)) return;
  dovra::support::emit_event({kTarget, dovra::support::EventLevel::Warn, std::move(message), std::move(fields)});
}

dovra::support::EventField field(std::string name, uint64_t v) {
  return {std::move(name), std::to_string(v)};
}

GovernorError overflow(std::string operation, std::string reason) {
  return {GovernorError::BudgetArithmeticOverflow{std::move(operation), std::move(reason)}};
}

}  // namespace

GovernorResult<std::optional<uint64_t>> resolve_limit(const ResourceLimit& limit,
                                                      const CapacityProvider& provider,
                                                      std::string_view tier) {
  double fraction;
  if (const auto* bytes = std::get_if<ResourceLimit::Bytes>(&limit.v)) {
    return std::optional<uint64_t>(bytes->bytes);
  } else if (const auto* f = std::get_if<ResourceLimit::Fraction>(&limit.v)) {
    if (!std::isfinite(f->fraction) || f->fraction < 0.0f || f->fraction > 1.0f)
      return err(GovernorError{GovernorError::InvalidFraction{std::string(tier),
                                                              dovra::support::display_f32(f->fraction)}});
    fraction = f->fraction;
  } else {
    fraction = default_fraction(tier);
  }
  std::optional<uint64_t> total = provider.measure_total();
  if (!total) return std::optional<uint64_t>();
  return std::optional<uint64_t>(scale_capacity(fraction, *total));
}

GovernorResult<KvBudgetDerivation> derive_kv_budget(uint64_t X, const FixedReservations& fixed,
                                                    const KvPageCost& cost) {
  uint64_t F;
  if (__builtin_add_overflow(fixed.activations_bytes.value_or(0), fixed.runtime_overhead_bytes.value_or(0), &F) ||
      __builtin_add_overflow(F, fixed.model_weights_bytes, &F))
    return err(overflow("summing model weights, activations, and runtime overhead",
                        "the fixed VRAM reservations exceed the representable byte range"));
  if (!cost.page_size_bytes) {
    if (cost.geometry_required)
      return err(GovernorError{GovernorError::UnknownKvGeometry{cost.tokens_per_page}});
    if (X >= F) return KvBudgetDerivation{X - F, 0, 0, F, F > 0};
    warn("fixed memory reservation does not fit under the resolved ceiling; deriving the non-paged "
         "KV budget without it. Raise the VRAM limit (--vram-limit / serving.memory.limits.vram_limit) "
         "so the runtime is sized against real capacity.",
         {field("reserved_bytes", F), field("resolved_vram_bytes", X)});
    return KvBudgetDerivation{X, 0, 0, 0, false};
  }
  const uint64_t S = *cost.page_size_bytes;
  uint64_t Y;
  if (__builtin_add_overflow(F, S, &Y))
    return err(overflow("adding one KV page to the fixed VRAM reservations",
                        "even the one-page minimum exceeds the representable byte range"));
  bool fixed_applied = F > 0;
  if (S > 0 && F > 0 && X < Y) {
    warn("fixed memory reservation does not fit under the resolved ceiling; deriving the KV budget "
         "without it. Raise the VRAM limit (--vram-limit / serving.memory.limits.vram_limit) so the "
         "KV cache is sized against real capacity.",
         {field("reserved_bytes", F), field("resolved_vram_bytes", X), field("page_size_bytes", S)});
    F = 0;
    fixed_applied = false;
  }
  Y = F + S;
  if (S == 0) {
    std::string reason =
        X < F ? fmt::format("fixed model weights, activations, and runtime overhead reserve {} B", F)
              : std::string("the model reports a zero-byte KV page, so no valid page budget can be derived");
    return err(GovernorError{GovernorError::CannotSatisfyLoweredLimit{X, Y, std::move(reason)}});
  }
  if (X < Y)
    return err(GovernorError{GovernorError::CannotSatisfyLoweredLimit{
        X, Y, fmt::format("the remaining {} B cannot hold one {} B KV page", X - F, S)}});
  const uint64_t K = X - F;
  const uint64_t pages = K / S;
  uint64_t tokens;
  if (__builtin_mul_overflow(pages, cost.tokens_per_page, &tokens))
    return err(overflow("multiplying KV pages by tokens per page",
                        fmt::format("{} pages at {} tokens per page exceed the representable token range",
                                    pages, cost.tokens_per_page)));
  return KvBudgetDerivation{K, pages, tokens, F, fixed_applied};
}

ResourceGovernor::ResourceGovernor(ResourceLimits limits, CapacityProviders providers,
                                   FixedReservations fixed, KvPageCost cost, ResolvedTiers tiers,
                                   KvBudgetDerivation derivation)
    : fixed_(fixed),
      cost_(cost),
      providers_(std::move(providers)),
      budget_(derivation.kv_budget_bytes),
      tiers_(tiers),
      limits_(std::move(limits)),
      derivation_(derivation) {}

GovernorResult<ResourceGovernor> ResourceGovernor::create(ResourceLimits limits,
                                                          CapacityProviders providers,
                                                          FixedReservations fixed, KvPageCost cost) {
  DOVRA_ASSERT(providers.vram && providers.host_ram,
               "the resource governor needs VRAM and host RAM capacity providers");
  ResolvedTiers tiers;
  if (limits.disk_spill) {
    if (!providers.disk_spill) return err(GovernorError{GovernorError::MissingDiskCapacityProvider{}});
    tiers.disk_spill_bytes = DOVRA_TRY(resolve_limit(*limits.disk_spill, *providers.disk_spill, kDiskSpillTier));
    if (!tiers.disk_spill_bytes)
      return err(GovernorError{GovernorError::UnmeasuredCapacity{std::string(kDiskSpillTier)}});
  }
  tiers.vram_bytes = DOVRA_TRY(resolve_limit(limits.vram, *providers.vram, kVramTier));
  std::optional<uint64_t> host = DOVRA_TRY(resolve_limit(limits.host_ram, *providers.host_ram, kHostRamTier));
  if (!host) return err(GovernorError{GovernorError::UnmeasuredCapacity{std::string(kHostRamTier)}});
  tiers.host_ram_bytes = *host;
  const uint64_t ceiling = tiers.vram_bytes.value_or(tiers.host_ram_bytes);
  KvBudgetDerivation derivation = DOVRA_TRY(derive_kv_budget(ceiling, fixed, cost));
  return ResourceGovernor(std::move(limits), std::move(providers), fixed, cost, tiers, derivation);
}

namespace {

TierUsage usage(const CapacityProvider& provider, uint64_t budget) {
  std::optional<uint64_t> total = provider.measure_total();
  std::optional<uint64_t> available = provider.measure_available();
  uint64_t external = total && available ? *total - std::min(*total, *available) : 0;
  return {external, budget, budget > external ? budget - external : 0};
}

}  // namespace

GovernorSnapshot ResourceGovernor::snapshot() const {
  std::lock_guard guard(*snapshot_mutex_);
  GovernorSnapshot s;
  s.kv_budget = budget_.snapshot();
  s.host = usage(*providers_.host_ram, tiers_.host_ram_bytes);
  s.disk_present = limits_.disk_spill.has_value() && providers_.disk_spill != nullptr;
  if (s.disk_present) s.disk = usage(*providers_.disk_spill, tiers_.disk_spill_bytes.value_or(0));
  s.tiers = tiers_;
  s.fixed = fixed_;
  s.limits = limits_;
  s.kv = derivation_;
  return s;
}

}  // namespace talvo::scheduler
