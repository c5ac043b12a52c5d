#include "dovra-support/result.hpp"

#include <gtest/gtest.h>

#include "testing/fault.hpp"

#include <memory>
#include <string>

namespace dovra::support {
namespace {

struct LowError {
  int code;
};
// A caller's error that wraps the callee's, adding context.
struct HighError {
  std::string context;
  int code;
  HighError(LowError e) : context("wrapped"), code(e.code) {}
};

Result<int, LowError> parse(int v) {
  if (v < 0) return err(LowError{v});
  return v * 2;
}

Result<void, LowError> check(int v) {
  if (v < 0) return err(LowError{v});
  return ok;
}

Result<std::string, HighError> describe(int v) {
  int doubled = DOVRA_TRY(parse(v));
  DOVRA_TRY(check(doubled - 10));
  return std::to_string(doubled);
}

Result<void, HighError> describe_void(int v) {
  DOVRA_TRY(check(v));
  return ok;
}

TEST(Result, TryUnwrapsValuesAndConvertsErrors) {
  struct Case { int in; std::optional<std::string> out; int code; };
  const Case cases[] = {{7, "14", 0}, {-3, std::nullopt, -3}, {2, std::nullopt, -6}};
  for (const Case& c : cases) {
    auto r = describe(c.in);
    ASSERT_EQ(r.is_ok(), c.out.has_value()) << c.in;
    if (c.out) {
      EXPECT_EQ(r.value(), *c.out);
    } else {
      EXPECT_EQ(r.error().context, "wrapped");
      EXPECT_EQ(r.error().code, c.code);
    }
  }
  EXPECT_TRUE(describe_void(1).is_ok());
  EXPECT_EQ(describe_void(-4).error().code, -4);
}

TEST(Result, AccessingTheWrongSideIsAnInternalFault) {
  Result<int, LowError> good = 1;
  Result<int, LowError> bad = err(LowError{2});
  Result<void, LowError> void_good = ok;
  Result<void, LowError> void_bad = err(LowError{2});
  auto message = [](auto&& f) { return dovra::testing::fault_message(f); };
  EXPECT_EQ(message([&] { (void)bad.value(); }), "called value() on an error result");
  EXPECT_EQ(message([&] { (void)good.error(); }), "called error() on a success result");
  EXPECT_EQ(message([&] { void_bad.value(); }), "called value() on an error result");
  EXPECT_EQ(message([&] { (void)void_good.error(); }), "called error() on a success result");
  EXPECT_EQ(bad.value_or(9), 9);
  EXPECT_EQ(good.value_or(9), 1);
}

Result<std::unique_ptr<std::string>, LowError> make_owned(bool fail) {
  if (fail) return err(LowError{1});
  return std::make_unique<std::string>(std::string(100, 'x'));  // heap, not SSO
}

Result<size_t, HighError> owned_length(bool fail, int* calls) {
  ++*calls;
  std::unique_ptr<std::string> s = DOVRA_TRY(make_owned(fail));
  return s->size();
}

// The unwrapped value is moved out before the temporary result dies.
TEST(Result, TryMovesOutMoveOnlyValues) {
  int calls = 0;
  EXPECT_EQ(owned_length(false, &calls).value(), 100u);
  EXPECT_EQ(owned_length(true, &calls).error().code, 1);
  EXPECT_EQ(calls, 2);
}

Result<std::string, HighError> from_lvalue(Result<std::string, LowError>& r) {
  std::string s = DOVRA_TRY(r);
  return s;
}

TEST(Result, TryOnANamedResultEvaluatesItOnce) {
  int evaluations = 0;
  auto counted = [&]() -> Result<int, LowError> {
    ++evaluations;
    return 5;
  };
  auto run = [&]() -> Result<int, HighError> { return DOVRA_TRY(counted()) + 1; };
  EXPECT_EQ(run().value(), 6);
  EXPECT_EQ(evaluations, 1);

  Result<std::string, LowError> named = std::string(64, 'y');
  EXPECT_EQ(from_lvalue(named).value(), std::string(64, 'y'));
  Result<std::string, LowError> named_err = err(LowError{8});
  EXPECT_EQ(from_lvalue(named_err).error().code, 8);
}

}  // namespace
}  // namespace dovra::support
