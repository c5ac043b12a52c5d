// Provider resolution, the alternatives a request tries, the per-alternative
// configuration, and the small name and copy utilities.
#include <gtest/gtest.h>

#include "event_capture.hpp"
#include "talvo-ort/decode/dynamic/leading_region.hpp"
#include "talvo-ort/decode/tensor/tensor_maps.hpp"
#include "talvo-ort/names.hpp"
#include "talvo-ort/provider_helpers.hpp"
#include "talvo-ort/session/env_config.hpp"
#include "talvo-ort/session/plugin.hpp"
#include "talvo-ort/session/session_config.hpp"

namespace talvo::ort {
namespace {

using runtime_config::BuiltinRequest;
using runtime_config::EnvMap;

ResolvedProvider resolve(const std::string& name, std::map<std::string, std::string> options = {}, EnvMap env = {}) {
  return resolve_provider(BuiltinRequest{name, std::move(options)}, RuntimeConfig::from_env(env));
}

TEST(ProviderResolution, TableOfNames) {
  EXPECT_EQ(resolve("").identity.name, "cpu");
  auto cuda = resolve("cuda");
  EXPECT_EQ(std::vector<std::string>(cuda.identity.capabilities.begin(), cuda.identity.capabilities.end()),
            (std::vector<std::string>{"concurrent_run", "device_kv", "device_sampling", "fixed_capacity_present_binding",
                                      "graph_capture"}));
  EXPECT_TRUE(provider_is_nvidia(cuda));
  auto webgpu = resolve("web_gpu", {}, {{"TALVO_WEBGPU_GRAPH_CAPTURE", "1"}});
  EXPECT_EQ(webgpu.identity.name, "webgpu");
  EXPECT_EQ(webgpu.requested_name, "web_gpu");
  EXPECT_TRUE(webgpu.is_webgpu && webgpu.graph_capture);
  EXPECT_EQ(std::get<provider_kind::Builtin>(webgpu.kind).provider_name, "WebGpuExecutionProvider");
  EXPECT_EQ(resolve("core-ml").identity.hardware_class, HardwareClass::Npu);
  auto unknown = resolve("cuda:0");
  EXPECT_EQ(std::get<provider_kind::Unrecognized>(unknown.kind).name, "cuda:0");
  EXPECT_EQ(unknown.identity.hardware_class, HardwareClass::Unknown);
}

TEST(ProviderResolution, CudaDeviceIndex) {
  EXPECT_EQ(resolve("cuda", {{"device_id", "+3"}}).identity.device_id, 3u);
  EXPECT_EQ(resolve("cuda", {{"device_id", "-1"}}).identity.device_id, 4294967295u);
  EXPECT_EQ(resolve("cuda", {{"device_id", "3a"}}, {{"TALVO_CUDA_DEVICE", "5"}}).identity.device_id, 5u);
  testing::EventCapture events;
  EXPECT_EQ(resolve("cuda", {{"device_id", "+"}}, {{"TALVO_CUDA_DEVICE", "x"}}).identity.device_id, 0u);
  EXPECT_EQ(events.messages(dovra::support::EventLevel::Warn),
            std::vector<std::string>{"Ignoring invalid TALVO_CUDA_DEVICE=x; expected a non-negative integer, using device 0"});
}

TEST(ProviderResolution, QnnOptionsFromTheEnvironmentNeverOverrideTheEntry) {
  auto plain = std::get<provider_kind::Plugin>(resolve("qnn").kind);
  EXPECT_EQ(plain.options, (OptionList{{"backend_path", "libQnnHtp.so"}}));
  EXPECT_EQ(plain.device, "NPU");
  auto own = std::get<provider_kind::Plugin>(resolve("qnn_htp", {{"BACKEND_PATH", "x"}, {"vtcm_MB", "4"}},
                                                     {{"TALVO_QNN_VTCM_MB", "8"}, {"TALVO_QNN_SOC_MODEL", "60"}})
                                                 .kind);
  EXPECT_EQ(own.options, (OptionList{{"BACKEND_PATH", "x"}, {"vtcm_MB", "4"}, {"soc_model", "60"}}));
  auto dir = std::get<provider_kind::Plugin>(resolve("qnn", {}, {{"TALVO_QNN_EP_LIB", "/opt/qnn/libqnn.so"}}).kind);
  EXPECT_EQ(dir.library_path, "/opt/qnn/libqnn.so");
  EXPECT_EQ(dir.options, (OptionList{{"backend_path", "/opt/qnn/libQnnHtp.so"}}));
  OptionList list{{"HTP_PERFORMANCE_MODE", "burst"}};
  push_option_if_absent(list, "htp_performance_mode", "high_performance");
  push_option_if_absent(list, "vtcm_mb", std::nullopt);
  push_option_if_absent(list, "vtcm_mb", "8");
  EXPECT_EQ(list, (OptionList{{"HTP_PERFORMANCE_MODE", "burst"}, {"vtcm_mb", "8"}}));
}

TEST(PluginEntries, RecordsNamesAndClasses) {
  EXPECT_EQ(default_plugin_registration_name("/opt/ep/libacme_ep.so"), "libacme_ep");
  EXPECT_EQ(default_plugin_registration_name("libfoo.so.1"), "libfoo.so");
  EXPECT_EQ(default_plugin_registration_name("/x/.so"), ".so");
  EXPECT_EQ(default_plugin_registration_name("/x/.."), "talvo_ep_plugin");
  auto spaced = resolve_plugin_entry({"/p.so", {}, std::nullopt, " gpu "});
  EXPECT_EQ(spaced.identity.hardware_class, HardwareClass::Unknown);
  EXPECT_EQ(parse_hardware_class(" gpu "), HardwareClass::Gpu);
  EXPECT_EQ(resolve_plugin_entry({"/p.so", {}, std::nullopt, "gpu"}).identity.hardware_class, HardwareClass::Gpu);
  EXPECT_EQ(std::get<provider_kind::Plugin>(resolve_plugin_entry({"/p.so", {}, "Mine", {}}).kind).registration_name, "Mine");
  EXPECT_TRUE(resolve_plugin_entry({"", {}, {}, {}}).unusable());
  EXPECT_EQ(first_name_without_dot({"a.y", "b.x", "c"}), "c");
  EXPECT_EQ(first_name_without_dot({"a.y", "b.x"}), std::nullopt);
  RuntimeConfig with_library = RuntimeConfig::from_env({{"TALVO_EP", "plugin"}, {"TALVO_EP_LIBRARY", "/l/libx.so"},
                                                         {"TALVO_EP_OPTIONS", "k=v"}, {"TALVO_EP_DEVICE", "npu"}});
  auto bare = resolve_provider_request(with_library.execution_providers[0], with_library);
  const auto& p = std::get<provider_kind::Plugin>(bare.kind);
  EXPECT_EQ(p.registration_name, "libx");
  EXPECT_EQ(p.options, (OptionList{{"k", "v"}}));
  EXPECT_EQ(bare.identity.hardware_class, HardwareClass::Npu);
}

std::vector<std::string> shape_of(const std::vector<ProviderAlternative>& alternatives) {
  std::vector<std::string> out;
  for (const auto& a : alternatives)
    out.push_back(format_provider_chain(a.providers) + (a.relaxed ? " relaxed" : "") + (a.fallback ? " fallback" : ""));
  return out;
}

TEST(ProviderAlternatives, Table) {
  struct Case {
    EnvMap env;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {{}, {"cpu"}},
      {{{"TALVO_EP", "webgpu"}}, {"webgpu"}},
      {{{"TALVO_EP", "webgpu"}, {"TALVO_EP_FALLBACK", "1"}}, {"webgpu", "webgpu relaxed", "cpu fallback"}},
      {{{"TALVO_EP", "webgpu,cpu"}}, {"webgpu", "webgpu relaxed", "cpu fallback"}},
      {{{"TALVO_EP", "qnn,webgpu"}}, {"qnn, webgpu", "webgpu"}},
      {{{"TALVO_EP", "cpu,webgpu"}}, {"cpu"}},
      {{{"TALVO_EP", "webgpu,foo"}, {"TALVO_EP_FALLBACK", "1"}}, {"webgpu, foo", "foo"}},
      {{{"TALVO_EP", "cuda"}, {"TALVO_EP_FALLBACK", "1"}}, {"cuda", "cuda relaxed", "cpu fallback"}},
  };
  for (const Case& c : cases) {
    RuntimeConfig cfg = RuntimeConfig::from_env(c.env);
    EXPECT_EQ(shape_of(provider_alternatives(OrtSessionConfig::from_runtime_config(cfg))), c.expected)
        << (c.env.count("TALVO_EP") ? c.env.at("TALVO_EP") : "<unset>");
  }
}

TEST(SessionConfigs, EntriesPerAlternative) {
  RuntimeConfig cfg = RuntimeConfig::from_env({{"TALVO_EP", "qnn,webgpu"},
                                               {"TALVO_ORT_SESSION_OPTIONS", "Session.Disable_CPU_EP_Fallback=0,ep.CONTEXT_x=1,a=b"},
                                               {"TALVO_QNN_CONTEXT_ENABLE", "1"},
                                               {"TALVO_WEBGPU_GRAPH_CAPTURE", "1"}});
  OrtSessionConfig request = OrtSessionConfig::from_runtime_config(cfg);
  EXPECT_EQ(request.config_entries.back(), (std::pair<std::string, std::string>{"session.use_env_allocators", "1"}));
  EXPECT_TRUE(request.disable_webgpu_validation);
  auto alternatives = provider_alternatives(request);
  OrtSessionConfig with_qnn = config_for_alternative(request, alternatives[0]);
  EXPECT_EQ(with_qnn.config_entries.size(), 5u) << "QNN keeps its entries and adds ep.context_enable";
  OrtSessionConfig webgpu_only = config_for_alternative(request, alternatives[1]);
  EXPECT_EQ(webgpu_only.config_entries,
            (OptionList{{"a", "b"}, {"session.use_env_allocators", "1"}}));
  EXPECT_TRUE(webgpu_only.graph_capture);
  EXPECT_FALSE(webgpu_only.allow_cpu_fallback);
}

TEST(EnvironmentOverrides, ThreadsAndAttention) {
  testing::EventCapture events;
  EXPECT_EQ(intra_op_thread_count(4, RuntimeConfig::from_env({{"TALVO_INTRA_OP_THREADS", "8"}})), 4);
  EXPECT_EQ(intra_op_thread_count(0, RuntimeConfig::from_env({{"TALVO_INTRA_OP_THREADS", "8"}})), 8);
  EXPECT_EQ(intra_op_thread_count(0, RuntimeConfig::from_env({{"TALVO_INTRA_OP_THREADS", "abc"}})), 0);
  EXPECT_EQ(cuda_attention_mode(RuntimeConfig::from_env({{"TALVO_CUDA_ATTENTION", "flash"}})),
            runtime_config::CudaAttentionMode::Auto);
  EXPECT_EQ(events.messages(dovra::support::EventLevel::Warn),
            (std::vector<std::string>{"Ignoring invalid TALVO_INTRA_OP_THREADS=abc; expected a positive integer",
                                      "Ignoring invalid TALVO_CUDA_ATTENTION=flash; expected 'auto', 'fused', or 'unfused'"}));
}

TEST(NameUtilities, KeyInputsAndShadowedTextproto) {
  std::vector<OrtIoInfo> inputs{{"past_key_values.3.Key", OrtDType::Float16, {}},
                                {"cache_KEY", OrtDType::Float16, {}},
                                {"key_cache", OrtDType::Float16, {}},
                                {"ke", OrtDType::Float16, {}},
                                {"past_key_values.0.value", OrtDType::Float16, {}}};
  EXPECT_EQ(count_key_inputs(inputs), 2u);
  std::vector<std::string> candidates{"d/decoder.onnx", "d/decoder.onnx.textproto", "d/model.TEXTPROTO"};
  drop_shadowed_textproto_models(candidates, {"d//decoder.onnx"});
  EXPECT_EQ(candidates, (std::vector<std::string>{"d/decoder.onnx", "d/model.TEXTPROTO"}));
  drop_shadowed_textproto_models(candidates, {"d/model"});
  EXPECT_EQ(candidates, (std::vector<std::string>{"d/decoder.onnx"}));
}

TEST(LeadingRegion, Copies) {
  EXPECT_EQ(copy_leading_region(std::vector<uint32_t>{0, 1, 2, 3, 4, 5}, {2, 3}, {2, 2}),
            (std::vector<uint32_t>{0, 1, 3, 4}));
  EXPECT_TRUE(copy_leading_region(std::vector<uint32_t>{0, 1, 2, 3}, {2, 2}, {2, 0}).empty());
  EXPECT_EQ(copy_leading_region(std::vector<uint16_t>{7, 8}, {2}, {}), std::vector<uint16_t>{7});
  std::vector<uint16_t> kv(8 * 10 * 64);
  for (size_t i = 0; i < kv.size(); ++i) kv[i] = static_cast<uint16_t>(0x7C01 + i);
  auto cut = copy_leading_region(kv, {1, 8, 10, 64}, {1, 8, 6, 64});
  ASSERT_EQ(cut.size(), 3072u);
  for (size_t h = 0; h < 8; ++h)
    for (size_t k = 0; k < 384; ++k) ASSERT_EQ(cut[h * 384 + k], kv[h * 640 + k]);
  EXPECT_EQ(copy_leading_region(kv, {1, 8, 10, 64}, {1, 8, 10, 64}), kv);
}

}  // namespace
}  // namespace talvo::ort
