// Mixture-of-experts and sharding facts of the model section in every form.
#include <gtest/gtest.h>

#include "record_cases.hpp"
#include "talvo-metadata/model_facts.hpp"

namespace talvo::metadata::testing {
namespace {

const MoERouterSpec kRouter{.score_function = "softmax", .selection_method = "topk", .normalize_weights = true,
                            .scaling_factor = 2.0f};
const MixtureOfExpertsSpec kMoe{.representation = "fused", .routed_expert_count = 64, .shared_expert_count = 0,
                                .experts_per_token = 8, .expert_intermediate_size = 1408,
                                .shared_expert_intermediate_size = 0, .activation = "silu", .router = kRouter};

// Every key of a mixture but `router`, which each case writes itself.
constexpr std::string_view kMoeYaml =
    "representation: fused\nrouted_expert_count: 64\nshared_expert_count: 0\nexperts_per_token: 8\n"
    "expert_intermediate_size: 1408\nshared_expert_intermediate_size: 0\nactivation: silu\n";
constexpr std::string_view kMoeJson =
    R"("representation": "fused", "routed_expert_count": 64, "shared_expert_count": 0, "experts_per_token": 8, )"
    R"("expert_intermediate_size": 1408, "shared_expert_intermediate_size": 0, "activation": "silu")";

std::string moe_yaml(std::string_view router) { return std::string(kMoeYaml) + std::string(router); }
std::string moe_json(std::string_view router) { return "{" + std::string(kMoeJson) + std::string(router) + "}"; }

TEST(MoeFacts, Forms) {
  MixtureOfExpertsSpec grouped = kMoe;
  grouped.router.group_count = 8;
  grouped.router.group_score = "max";
  expect_record_cases<MixtureOfExpertsSpec>(
      {
          {moe_yaml("router: {score_function: softmax, selection_method: topk, normalize_weights: true, "
                    "scaling_factor: 2}\n"),
           moe_json(R"(, "router": {"score_function": "softmax", "selection_method": "topk", )"
                    R"("normalize_weights": true, "scaling_factor": 2})"),
           "ok", kMoe},
          {moe_yaml("router: {score_function: softmax, selection_method: topk, normalize_weights: true, "
                    "scaling_factor: 2.0, group_count: 8, groups_per_token: ~, group_score: max, later: [1]}\n"),
           moe_json(R"(, "router": {"score_function": "softmax", "selection_method": "topk", )"
                    R"("normalize_weights": true, "scaling_factor": 2.0, "group_count": 8, "groups_per_token": null, )"
                    R"("group_score": "max", "later": {"a": [1]}})"),
           "ok", grouped},
          {"{}", "{}", "missing field `representation`"},
          {moe_yaml(""), moe_json(""), "missing field `router`"},
          // A key differing from `router` in case is unknown, and skipped.
          {moe_yaml("Router: {}\n"), moe_json(R"(, "Router": {})"), "missing field `router`"},
          {moe_yaml("router:\n"), "", "router: missing field `score_function`"},
          {moe_yaml("router: {}\n"), moe_json(R"(, "router": {})"), "router: missing field `score_function`"},
          {moe_yaml("router: {group_count: 2}\n"), moe_json(R"(, "router": {"group_count": 2})"),
           "router: missing field `score_function`"},
          {moe_yaml("router: 5\n"), moe_json(R"(, "router": 5)"),
           "router: invalid type: integer `5`, expected struct MoERouterSpec"},
          {"", moe_json(R"(, "router": null)"), "router: invalid type: null, expected struct MoERouterSpec"},
          {moe_yaml("router: ~\n"), "", "router: invalid type: unit value, expected struct MoERouterSpec"},
          {"representation: r\nrouted_expert_count: 1\nshared_expert_count: 1\nexperts_per_token: 1\n"
           "expert_intermediate_size: 1\nshared_expert_intermediate_size: 1\n",
           R"({"representation": "r", "routed_expert_count": 1, "shared_expert_count": 1, "experts_per_token": 1, )"
           R"("expert_intermediate_size": 1, "shared_expert_intermediate_size": 1})",
           "missing field `activation`"},
          {"experts_per_token: 8.0\n", R"({"experts_per_token": 8.0})",
           "experts_per_token: invalid type: floating point `8.0`, expected usize"},
          {"routed_expert_count: -1\n", R"({"routed_expert_count": -1})",
           "routed_expert_count: invalid value: integer `-1`, expected usize"},
          // Array forms, JSON only.
          {"", R"(["fused", 64, 0, 8, 1408, 0, "silu", ["softmax", "topk", true, 2]])", "ok", kMoe},
          {"", R"(["fused", 64, 0, 8, 1408, 0, "silu"])",
           "invalid length 7, expected struct MixtureOfExpertsSpec with 8 elements"},
          {"", R"(["fused", 64, 0, 8, 1408, 0, "silu", ["softmax", "topk", true]])",
           "[7]: invalid length 3, expected struct MoERouterSpec with 7 elements"},
          {"", R"(["fused", 64, 0, 8, 1408, 0, "silu", ["softmax", "topk", true, 2, 8, null, "max"]])", "ok",
           grouped},
          {"[]", "", "invalid type: sequence, expected struct MixtureOfExpertsSpec"},
          {moe_yaml("router: [softmax, topk, true, 2]\n"), "",
           "router: invalid type: sequence, expected struct MoERouterSpec"},
      },
      kTextAndValue);
  // Unknown keys are skipped however often they come; known ones only once.
  expect_record_cases<MixtureOfExpertsSpec>(
      {
          {moe_yaml("x: 1\nx: [a]\nrouter: {score_function: softmax, selection_method: topk, "
                    "normalize_weights: true, scaling_factor: 2, y: 1, y: {}}\n"),
           moe_json(R"(, "x": 1, "x": ["a"], "router": {"score_function": "softmax", "selection_method": "topk", )"
                    R"("normalize_weights": true, "scaling_factor": 2, "y": 1, "y": {}})"),
           "ok", kMoe},
          {"routed_expert_count: 1\nrouted_expert_count: 1\n", R"({"routed_expert_count": 1, "routed_expert_count": 1})",
           "duplicate field `routed_expert_count`"},
      },
      kText);
}

// `mixture_of_experts` and `sharding` are optional where the model holds them.
TEST(MoeFacts, OptionalInTheModel) {
  expect_record_cases<ModelCapabilities>(
      {
          {"mixture_of_experts:\nsharding: ~\n", R"({"mixture_of_experts": null, "sharding": null})", "ok",
           ModelCapabilities{}},
          {"mixture_of_experts: {}\n", R"({"mixture_of_experts": {}})",
           "mixture_of_experts: missing field `representation`"},
          {"sharding: {}\n", R"({"sharding": {}})", "ok", ModelCapabilities{.sharding = ShardingContract{}}},
          {"mixture_of_experts: [fused]\n", "",
           "mixture_of_experts: invalid type: sequence, expected struct MixtureOfExpertsSpec"},
      },
      kTextAndValue);
}

TEST(ShardingFacts, Forms) {
  using S = ShardingContract;
  expect_record_cases<S>(
      {
          {"{}", "{}", "ok", S{}},
          {"tensor_parallel: {w: {shard_axis: 0, max_shards: 8, replicated: [b, a, b]}}\n",
           R"({"tensor_parallel": {"w": {"shard_axis": 0, "max_shards": 8, "replicated": ["b", "a", "b"]}}})", "ok",
           S{.tensor_parallel = {{"w", TensorShardFacts{0, 8, {"a", "b"}}}}}},
          // A repeated tensor keeps its later facts; the map runs in name order.
          {"tensor_parallel: {w: {shard_axis: 0, max_shards: 2}, b: {shard_axis: 1, max_shards: 0}, "
           "w: {shard_axis: 1, max_shards: 4}}\n",
           R"({"tensor_parallel": {"w": {"shard_axis": 0, "max_shards": 2}, "b": {"shard_axis": 1, "max_shards": 0}, )"
           R"("w": {"shard_axis": 1, "max_shards": 4}}})",
           "ok", S{.tensor_parallel = {{"b", TensorShardFacts{1, 0, {}}}, {"w", TensorShardFacts{1, 4, {}}}}}},
          {"tensor_parallel: {w: {shard_axis: 0}}\n", R"({"tensor_parallel": {"w": {"shard_axis": 0}}})",
           "tensor_parallel.w: missing field `max_shards`"},
          {"tensor_parallel: {w: {}}\n", R"({"tensor_parallel": {"w": {}}})",
           "tensor_parallel.w: missing field `shard_axis`"},
          {"tensor_parallel:\n  w:\n", "", "tensor_parallel.w: missing field `shard_axis`"},
          {"tensor_parallel: {w: {shard_axes: 0}}\n", R"({"tensor_parallel": {"w": {"shard_axes": 0}}})",
           "tensor_parallel.w.shard_axes: unknown field `shard_axes`, expected one of `shard_axis`, `max_shards`, "
           "`replicated`"},
          {"tensor_parallel: {w: {Shard_axis: 0}}\n", R"({"tensor_parallel": {"w": {"Shard_axis": 0}}})",
           "tensor_parallel.w.Shard_axis: unknown field `Shard_axis`, expected one of `shard_axis`, `max_shards`, "
           "`replicated`"},
          {"tensor_parallel: {w: {shard_axis: -1, max_shards: 1}}\n",
           R"({"tensor_parallel": {"w": {"shard_axis": -1, "max_shards": 1}}})",
           "tensor_parallel.w.shard_axis: invalid value: integer `-1`, expected usize"},
          {"tensor_parallel: {w: {shard_axis: 1, max_shards: 1.5}}\n",
           R"({"tensor_parallel": {"w": {"shard_axis": 1, "max_shards": 1.5}}})",
           "tensor_parallel.w.max_shards: invalid type: floating point `1.5`, expected usize"},
          {"tensor_parallel: {w: {shard_axis: 1, max_shards: 1, replicated: [a, 1]}}\n", "", "ok",
           S{.tensor_parallel = {{"w", TensorShardFacts{1, 1, {"1", "a"}}}}}},
          {"", R"({"tensor_parallel": {"w": {"shard_axis": 1, "max_shards": 1, "replicated": ["a", 1]}}})",
           "tensor_parallel.w.replicated[1]: invalid type: integer `1`, expected a string"},
          {"tensor_parallel: [w]\n", R"({"tensor_parallel": ["w"]})",
           "tensor_parallel: invalid type: sequence, expected a map"},
          {"tensor_parallel: {w: [0, 8]}\n", "",
           "tensor_parallel.w: invalid type: sequence, expected struct TensorShardFacts"},
          {"pipeline_parallel: [{components: [a, a]}, {components: [], outputs: [o], state_groups: [k, c, k]}]\n",
           R"({"pipeline_parallel": [{"components": ["a", "a"]}, )"
           R"({"components": [], "outputs": ["o"], "state_groups": ["k", "c", "k"]}]})",
           "ok", S{.pipeline_parallel = {PipelineStageFacts{{"a", "a"}, {}, {}}, PipelineStageFacts{{}, {"o"}, {"c", "k"}}}}},
          {"pipeline_parallel: [{outputs: [o]}]\n", R"({"pipeline_parallel": [{"outputs": ["o"]}]})",
           "pipeline_parallel[0]: missing field `components`"},
          {"pipeline_parallel:\n  -\n", "", "pipeline_parallel[0]: missing field `components`"},
          {"expert_parallel: ~\n", R"({"expert_parallel": null})", "ok", S{}},
          {"expert_parallel: {}\n", R"({"expert_parallel": {}})", "expert_parallel: missing field `expert_count`"},
          {"expert_parallel: {expert_count: 0}\n", R"({"expert_parallel": {"expert_count": 0}})", "ok",
           S{.expert_parallel = ExpertShardFacts{0, false, {}}}},
          {"expert_parallel: {expert_count: -1}\n", R"({"expert_parallel": {"expert_count": -1}})",
           "expert_parallel.expert_count: invalid value: integer `-1`, expected usize"},
          {"expert_parallel: {expert_count: 1, contiguous_groups_only: ~}\n", "",
           "expert_parallel.contiguous_groups_only: invalid type: unit value, expected a boolean"},
          {"", R"({"expert_parallel": {"expert_count": 1, "contiguous_groups_only": null}})",
           "expert_parallel.contiguous_groups_only: invalid type: null, expected a boolean"},
          // Array forms, JSON only.
          {"", "[]", "ok", S{}},
          {"", R"([{"w": [1]}])", "[0].w: invalid length 1, expected struct TensorShardFacts with 3 elements"},
          {"", R"([{}, [[]]])", "[1][0]: invalid length 0, expected struct PipelineStageFacts with 3 elements"},
          {"", R"([{}, [[["a"]]], null])", "ok", S{.pipeline_parallel = {PipelineStageFacts{{"a"}, {}, {}}}}},
          {"", R"([{}, [], []])", "[2]: invalid length 0, expected struct ExpertShardFacts with 3 elements"},
          {"[]", "", "invalid type: sequence, expected struct ShardingContract"},
      },
      kTextAndValue);
  expect_record_cases<S>(
      {
          {"expert_parallel: {expert_count: 1, expert_count: 1}\n",
           R"({"expert_parallel": {"expert_count": 1, "expert_count": 1}})",
           "expert_parallel: duplicate field `expert_count`"},
      },
      kText);
}

}  // namespace
}  // namespace talvo::metadata::testing
