// The caller-facing run: request checks in their order with their texts,
// output selection, and the session mutex that a fault poisons for good.
#include <gtest/gtest.h>

#include "dovra-session/session_fixtures.hpp"
#include "dovra-session/session_handle.hpp"
#include "dovra-session/session_test_support.hpp"

namespace dovra::session {
namespace {

using dovra::testing::session_fixtures::generated;
using testing::float_tensor;
using testing::floats_of;
using Kind = RunRequestError::Kind;

std::vector<NamedTensor> gemm_feed() {
  std::vector<NamedTensor> feed;
  feed.push_back({"A", float_tensor({1, 2}, {1, 2})});
  feed.push_back({"B", float_tensor({2, 2}, {1, 0, 0, 1})});
  return feed;
}

std::unique_ptr<SessionHandle> open_handle(const std::string& model) {
  auto built = RtSession::from_path(generated().model(model));
  if (!built) ADD_FAILURE() << built.error().display();
  return std::make_unique<SessionHandle>(std::move(built).value());
}

struct RequestCase {
  std::optional<std::vector<std::string>> outputs;
  std::vector<std::string> feed_names;
  Kind kind;
  const char* text;
};

TEST(SessionHandle, RefusedRequestsNameWhatIsWrong) {
  DOVRA_REQUIRE_SESSION_FIXTURES();
  const RequestCase cases[] = {
      // Outputs are checked before the feed is looked at.
      {std::vector<std::string>{"Z"}, {}, Kind::UnknownOutput,
       "requested output \"Z\" is not a model output. Model outputs are: [\"Y\"]"},
      {std::nullopt, {"A", "B", "C"}, Kind::UnknownInput,
       "unknown input \"C\" in input_feed. Model inputs are: [\"A\", \"B\"]"},
      {std::nullopt, {"B"}, Kind::MissingInput,
       "missing required input \"A\" of type tensor(float) in input_feed (provided: [\"B\"])"},
      // Refused only after the run, which did happen.
      {std::vector<std::string>{"Y", "Y"}, {"A", "B"}, Kind::DuplicateOutput,
       "output \"Y\" was requested more than once; request each output at most once"},
  };
  auto handle = open_handle("gemm");
  for (const RequestCase& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<NamedTensor> feed;
    for (const std::string& name : c.feed_names) feed.push_back({name, float_tensor({2, 2}, {1, 2, 3, 4})});
    auto ran = handle->run(c.outputs, std::move(feed));
    ASSERT_FALSE(ran);
    ASSERT_NE(ran.error().request(), nullptr) << ran.error().display();
    EXPECT_EQ(ran.error().request()->kind, c.kind);
    EXPECT_EQ(ran.error().display(), c.text);
  }
  EXPECT_FALSE(handle->poisoned());
}

TEST(SessionHandle, SessionErrorsPassThrough) {
  DOVRA_REQUIRE_SESSION_FIXTURES();
  auto handle = open_handle("gemm");
  std::vector<NamedTensor> feed;
  feed.push_back({"A", float_tensor({1, 3}, {1, 2, 3})});
  feed.push_back({"B", float_tensor({2, 2}, {1, 0, 0, 1})});
  auto ran = handle->run(std::nullopt, std::move(feed));
  ASSERT_FALSE(ran);
  ASSERT_NE(ran.error().session(), nullptr);
  EXPECT_EQ(ran.error().display(), "symbol k bound to conflicting sizes 3 and 2 across bound inputs");
}

TEST(SessionHandle, SelectsOutputsByName) {
  DOVRA_REQUIRE_SESSION_FIXTURES();
  auto handle = open_handle("gemm");
  auto ran = handle->run(std::vector<std::string>{"Y"}, gemm_feed());
  ASSERT_TRUE(ran) << ran.error().display();
  ASSERT_EQ(ran->size(), 1u);
  EXPECT_EQ((*ran)[0].name, "Y");
  // Y = 2 * A @ B + C with B the identity and C = [0.5, -1].
  EXPECT_EQ(floats_of((*ran)[0].tensor), (std::vector<float>{2.5f, 3.0f}));
  auto all = handle->run(std::nullopt, gemm_feed());
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 1u);
  ASSERT_TRUE(handle->metadata().has_value());
  EXPECT_EQ(handle->metadata()->graph_name, "gemm_graph");
}

TEST(SessionHandle, FaultInsideARunPoisonsTheMutex) {
  DOVRA_REQUIRE_SESSION_FIXTURES();
  auto provider = std::make_shared<testing::ReluProvider>();
  SessionBuilder builder;
  builder.model_path(generated().model("relu")).provider(provider);
  auto built = std::move(builder).build();
  ASSERT_TRUE(built) << built.error().display();
  SessionHandle handle(std::move(built).value());
  auto feed = [] {
    std::vector<NamedTensor> f;
    f.push_back({"X", float_tensor({3}, {-1, 0, 2})});
    return f;
  };
  auto ok = handle.run(std::nullopt, feed());
  ASSERT_TRUE(ok) << ok.error().display();
  EXPECT_EQ(floats_of((*ok)[0].tensor), (std::vector<float>{0, 0, 2}));

  provider->fault = true;
  // A new input shape makes the step create a new (faulting) kernel.
  std::vector<NamedTensor> other;
  other.push_back({"X", float_tensor({2}, {1, 2})});
  EXPECT_THROW(handle.run(std::nullopt, std::move(other)), support::InternalFault);
  EXPECT_TRUE(handle.poisoned());
  provider->fault = false;
  auto after = handle.run(std::nullopt, feed());
  ASSERT_FALSE(after);
  ASSERT_NE(after.error().request(), nullptr);
  EXPECT_EQ(after.error().request()->kind, Kind::MutexPoisoned);
  EXPECT_EQ(after.error().display(), "dovra session mutex poisoned");
  EXPECT_FALSE(handle.metadata().has_value());
  EXPECT_EQ(handle.inputs().size(), 1u);  // read without the lock
}

}  // namespace
}  // namespace dovra::session
