// The environment reading rules and the TALVO_EP chain grammar, over
// environment snapshots (the process environment is read once, elsewhere).
#include <gtest/gtest.h>

#include "talvo-runtime-config/runtime_config.hpp"
#include "talvo-runtime-config/text_rules.hpp"

namespace talvo::runtime_config {
namespace {

RuntimeConfig config_of(EnvMap env) { return RuntimeConfig::from_env(env); }

std::vector<ProviderRequest> chain_of(const std::string& value, const std::string& options = "") {
  EnvMap env{{"TALVO_EP", value}};
  if (!options.empty()) env["TALVO_EP_OPTIONS"] = options;
  return config_of(env).execution_providers;
}

std::vector<std::string> builtin_names(const std::vector<ProviderRequest>& chain) {
  std::vector<std::string> names;
  for (const auto& r : chain) names.push_back(std::get<BuiltinRequest>(r).name);
  return names;
}

TEST(ProviderChain, UnsetIsEmptyAndBlankMeansCpu) {
  EXPECT_TRUE(config_of({}).execution_providers.empty());
  for (const char* blank : {"", "   ", " , ,", ","})
    EXPECT_EQ(builtin_names(chain_of(blank)), std::vector<std::string>{"cpu"}) << blank;
  EXPECT_TRUE(chain_of("cuda\xff").empty()) << "not UTF-8 reads as unset";
}

TEST(ProviderChain, BuiltinNamesAreTrimmedLoweredAndKeptInOrder) {
  EXPECT_EQ(builtin_names(chain_of("CUDA,cpu,cuda")), (std::vector<std::string>{"cuda", "cpu", "cuda"}));
  EXPECT_EQ(builtin_names(chain_of(" CUDA \u3000, cpu")), (std::vector<std::string>{"cuda", "cpu"}));
  EXPECT_EQ(builtin_names(chain_of("cuda:0")), std::vector<std::string>{"cuda:0"});
  EXPECT_EQ(builtin_names(chain_of("plugin")), std::vector<std::string>{"plugin"});
}

TEST(ProviderChain, InlinePluginEntry) {
  auto chain = chain_of(
      "Plugin : /opt/ep/libmy.so | NAME = MyEp | device=GPU | opt.Mode = Fast | opt.x= | bogus | k=v");
  ASSERT_EQ(chain.size(), 1u);
  const auto& p = std::get<PluginRequest>(chain[0]);
  EXPECT_EQ(p.library, "/opt/ep/libmy.so");
  EXPECT_EQ(p.name, "MyEp");
  EXPECT_EQ(p.device, "GPU");
  EXPECT_EQ(p.options, (OptionList{{"Mode", "Fast"}, {"x", ""}}));

  auto empty = chain_of("plugin:");
  ASSERT_EQ(empty.size(), 1u);
  EXPECT_EQ(std::get<PluginRequest>(empty[0]).library, "");

  auto names = std::get<PluginRequest>(chain_of("plugin:/a.so|name=a|name=b|name= ")[0]);
  EXPECT_EQ(names.name, "b");
}

TEST(ProviderChain, CommasAlwaysSeparateEntries) {
  auto chain = chain_of("plugin:/a.so|opt.list=1,2");
  ASSERT_EQ(chain.size(), 2u);
  EXPECT_EQ(std::get<PluginRequest>(chain[0]).options, (OptionList{{"list", "1"}}));
  EXPECT_EQ(std::get<BuiltinRequest>(chain[1]).name, "2");
}

TEST(ProviderChain, EpOptionsMergeIntoBuiltinEntriesOnly) {
  EnvMap env{{"TALVO_EP", "cpu,plugin:/p.so"}, {"TALVO_EP_OPTIONS", "a=1,b=2,a=3,novalue,=x"}};
  RuntimeConfig c = config_of(env);
  EXPECT_EQ(c.ep_options, (OptionList{{"a", "1"}, {"b", "2"}, {"a", "3"}}));
  EXPECT_EQ(std::get<BuiltinRequest>(c.execution_providers[0]).options,
            (std::map<std::string, std::string>{{"a", "3"}, {"b", "2"}}));
  EXPECT_TRUE(std::get<PluginRequest>(c.execution_providers[1]).options.empty());
  EXPECT_EQ(parse_option_list("key=a=b"), (OptionList{{"key", "a=b"}}));
}

TEST(ReadingRules, Flags) {
  for (const char* on : {"1", " TRUE ", "On", "yes"})
    EXPECT_TRUE(config_of({{"TALVO_EP_FALLBACK", on}}).ep_fallback) << on;
  for (const char* off : {"0", "false", "", "y", "tru", "2", "enabled"})
    EXPECT_FALSE(config_of({{"TALVO_EP_FALLBACK", off}}).ep_fallback) << off;
  EXPECT_FALSE(config_of({{"TALVO_EP_FALLBACK", "1\xff"}}).ep_fallback);
}

TEST(ReadingRules, ProfileFlagIsExact) {
  for (const char* on : {"1", "yes", "true"}) EXPECT_TRUE(config_of({{"TALVO_PROFILE", on}}).profile) << on;
  for (const char* off : {"on", "TRUE", "Yes", " 1"})
    EXPECT_FALSE(config_of({{"TALVO_PROFILE", off}}).profile) << off;
}

TEST(ReadingRules, CudaDevice) {
  EXPECT_EQ(config_of({}).cuda_device, CudaDeviceSetting(CudaDeviceIndex{0}));
  EXPECT_EQ(config_of({{"TALVO_CUDA_DEVICE", " 2 "}}).cuda_device, CudaDeviceSetting(CudaDeviceIndex{2}));
  EXPECT_EQ(config_of({{"TALVO_CUDA_DEVICE", "+3"}}).cuda_device, CudaDeviceSetting(CudaDeviceIndex{3}));
  for (const char* bad : {"-1", "", "gpu0", "3000000000", " -1 "})
    EXPECT_EQ(config_of({{"TALVO_CUDA_DEVICE", bad}}).cuda_device, CudaDeviceSetting(InvalidSetting{bad}))
        << bad;
}

TEST(ReadingRules, IntraOpThreadsAndAttention) {
  EXPECT_EQ(config_of({}).intra_op_threads, IntraOpThreadsSetting(ThreadsUnset{}));
  EXPECT_EQ(config_of({{"TALVO_INTRA_OP_THREADS", "8"}}).intra_op_threads,
            IntraOpThreadsSetting(ThreadCount{8}));
  for (const char* bad : {"0", "-4"})
    EXPECT_EQ(config_of({{"TALVO_INTRA_OP_THREADS", bad}}).intra_op_threads,
              IntraOpThreadsSetting(InvalidSetting{bad}));
  EXPECT_EQ(config_of({{"TALVO_CUDA_ATTENTION", " Fused "}}).cuda_attention,
            CudaAttentionSetting(CudaAttentionMode::Fused));
  for (const char* automatic : {"", "DEFAULT", "optimized"})
    EXPECT_EQ(config_of({{"TALVO_CUDA_ATTENTION", automatic}}).cuda_attention,
              CudaAttentionSetting(CudaAttentionMode::Auto));
  EXPECT_EQ(config_of({{"TALVO_CUDA_ATTENTION", "flash"}}).cuda_attention,
            CudaAttentionSetting(InvalidSetting{"flash"}));
}

TEST(ReadingRules, PathsAndTexts) {
  RuntimeConfig c = config_of({{"TALVO_METAL_EP_LIB", ""},
                               {"TALVO_MLX_EP_LIBRARY", "/x/libmlx.so"},
                               {"TALVO_ORT_LIB", "/tmp/\xff.so"},
                               {"TALVO_EP_NAME", "\xff"},
                               {"TALVO_EP_DEVICE", "  gpu "},
                               {"TALVO_QNN_CONTEXT_FILE", " keep "},
                               {"TALVO_TRACE", ""}});
  EXPECT_EQ(c.metal_ep_library, "/x/libmlx.so");
  EXPECT_EQ(c.ort_lib, "/tmp/\xff.so");
  EXPECT_EQ(c.ep_name, std::nullopt);
  EXPECT_EQ(c.ep_device, "gpu");
  EXPECT_EQ(c.qnn_context_file, " keep ");
  EXPECT_EQ(c.trace, std::nullopt);
  EXPECT_EQ(config_of({{"TALVO_ORT_LIB", ""}}).ort_lib, std::nullopt);
}

TEST(ReadingRules, ProcessRecordIsReadOnce) {
  const RuntimeConfig& first = runtime_config();
  setenv("TALVO_EP", "webgpu", 1);
  EXPECT_EQ(&runtime_config(), &first);
  EXPECT_EQ(runtime_config().execution_providers.size(), first.execution_providers.size());
  unsetenv("TALVO_EP");
}

TEST(TextRules, UnicodeTrimAndAsciiLowering) {
  EXPECT_EQ(trim_unicode("\u00a0\t x y \u2028\u3000"), "x y");
  EXPECT_EQ(trim_unicode("\u00e9"), "\u00e9");
  EXPECT_EQ(trim_unicode(" \u200b "), "\u200b") << "zero-width space is not White_Space";
  EXPECT_EQ(ascii_lowered("ÄBc"), "Äbc");
}

}  // namespace
}  // namespace talvo::runtime_config
