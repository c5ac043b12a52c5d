// The affinity and placement switches: grammar, resolution against the
// machine's nodes, the process-wide placement setting and the configuration
// check run at provider initialisation.
#include <fmt/format.h>

#include "dovra-ep-cpu/task_runtime/placement.hpp"
#include "dovra-ep-cpu/task_runtime/tuning_switches.hpp"

namespace dovra::ep_cpu::task_runtime {

using support::err;

void debug_write(std::string& out, const DecodeAffinityMode& mode) {
  switch (mode.kind) {
    case DecodeAffinityMode::Kind::Off: out += "Off"; break;
    case DecodeAffinityMode::Kind::Compact: out += "Compact"; break;
    case DecodeAffinityMode::Kind::Node: out += fmt::format("Node({})", mode.node); break;
    case DecodeAffinityMode::Kind::NumaSplit: out += "NumaSplit"; break;
  }
}

SchedulerInputs SchedulerInputs::from_process() {
  return SchedulerInputs{&Host::process(), read_switch_text(kDecodeThreadsSwitch),
                         read_switch_text(kDecodeAffinitySwitch),
                         read_switch_text(kDecodePlacementSwitch), std::nullopt};
}

const support::Result<DecodePlacement, std::string>& SchedulerInputs::placement() const {
  return placement_setting ? *placement_setting : decode_placement();
}

SchedulerInputs SchedulerInputs::for_host(const Host& host, std::optional<std::string> decode_threads,
                                          std::optional<std::string> affinity,
                                          std::optional<std::string> placement_text) {
  auto placement = parse_decode_placement(placement_text);
  return SchedulerInputs{&host, std::move(decode_threads), std::move(affinity),
                         std::move(placement_text), std::move(placement)};
}

support::Result<DecodeAffinityMode, std::string> parse_affinity_selector(
    std::optional<std::string_view> raw) {
  if (!raw) return DecodeAffinityMode::off();
  std::string_view value = trim_switch_text(*raw);
  if (value.empty() || value == "0" || value == "off") return DecodeAffinityMode::off();
  if (value == "compact") return DecodeAffinityMode::compact();
  if (value == "numa-split") return DecodeAffinityMode::numa_split();
  constexpr std::string_view kNodePrefix = "node:";
  if (value.substr(0, kNodePrefix.size()) == kNodePrefix) {
    if (auto index = parse_decimal_u64(trim_switch_text(value.substr(kNodePrefix.size()))))
      return DecodeAffinityMode::on_node(*index);
    return err(fmt::format(
        "{}=`{}` is not a valid NUMA node selector; expected `node:<index>` with a non-negative "
        "integer index",
        kDecodeAffinitySwitch, *raw));
  }
  return err(fmt::format("{}=`{}` is not a recognized affinity mode; accepted modes are {}",
                         kDecodeAffinitySwitch, *raw, kAffinityModesText));
}

support::Result<DecodeAffinityMode, std::string> resolve_affinity_selector(
    std::optional<std::string_view> raw, const std::optional<NumaNodeMap>& nodes) {
  auto parsed = parse_affinity_selector(raw);
  std::string selector;
  if (parsed) {
    const DecodeAffinityMode& mode = *parsed;
    if (mode.kind != DecodeAffinityMode::Kind::Node || (nodes && nodes->count(mode.node)))
      return mode;
    selector = fmt::format("node:{}", mode.node);
  } else {
    // The parse error's own text gives way to one that lists what would work here.
    selector = std::string(trim_switch_text(*raw));
  }
  return err(fmt::format("{}=`{}` is not a usable decode-affinity selector; accepted modes are {}; {}",
                         kDecodeAffinitySwitch, selector, kAffinityModesText,
                         describe_numa_nodes(nodes)));
}

support::Result<DecodeAffinityMode, std::string> affinity_selector_from_env() {
  return affinity_selector_from_env(SchedulerInputs::from_process());
}

support::Result<DecodeAffinityMode, std::string> affinity_selector_from_env(const SchedulerInputs& in) {
  return resolve_affinity_selector(in.affinity, in.host->multi_node_topology());
}

support::Result<DecodePlacement, std::string> parse_decode_placement(
    std::optional<std::string_view> raw) {
  if (!raw) return DecodePlacement::Compact;
  std::string_view value = trim_switch_text(*raw);
  if (value.empty() || value == "compact") return DecodePlacement::Compact;
  if (value == "spread") return DecodePlacement::Spread;
  return err(fmt::format("{}=`{}` is not a recognized placement mode; accepted modes are {}",
                         kDecodePlacementSwitch, value, kPlacementModesText));
}

const support::Result<DecodePlacement, std::string>& decode_placement() {
  static const support::Result<DecodePlacement, std::string> setting =
      parse_decode_placement(read_switch_text(kDecodePlacementSwitch));
  return setting;
}

support::Result<void, std::string> check_cpu_scheduler_config() {
  return check_cpu_scheduler_config(SchedulerInputs::from_process());
}

support::Result<void, std::string> check_cpu_scheduler_config(const SchedulerInputs& in) {
  auto placement = parse_decode_placement(in.placement_switch);
  if (!placement) return err(std::move(placement).error());
  auto affinity = affinity_selector_from_env(in);
  if (!affinity) return err(std::move(affinity).error());
  return support::ok;
}

std::string scheduler_config_error(std::string_view error) {
  return fmt::format("invalid CPU scheduler configuration: {}", error);
}

}  // namespace dovra::ep_cpu::task_runtime
