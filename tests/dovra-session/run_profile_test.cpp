// The per-operator report's layout: slowest first, three decimals for
// times, two for percentages.
#include <gtest/gtest.h>

#include <sstream>

#include "dovra-session/run_profile.hpp"
#include "dovra-support/panic.hpp"

namespace dovra::session {
namespace {

using std::chrono::nanoseconds;

TEST(OpProfile, ReportListsOperatorsSlowestFirst) {
  OpProfile profile;
  add_op_sample(profile, "MatMul", nanoseconds(1'500'000));
  add_op_sample(profile, "Relu", nanoseconds(400));
  add_op_sample(profile, "MatMul", nanoseconds(500'000));
  std::ostringstream out;
  report_op_profile(nanoseconds(4'000'000), profile, out);
  EXPECT_EQ(out.str(),
            "[talvo-profile] node execution: 4.000 ms\n"
            "[talvo-profile] op_type,total_ms,percent,calls\n"
            "[talvo-profile] MatMul,2.000,50.00,2\n"
            "[talvo-profile] Relu,0.000,0.01,1\n");
}

TEST(OpProfile, EmptyPassAndZeroTotal) {
  std::ostringstream out;
  report_op_profile(nanoseconds(0), {}, out);
  EXPECT_EQ(out.str(), "[talvo-profile] node execution: 0.000 ms\n[talvo-profile] op_type,total_ms,percent,calls\n");
  OpProfile profile;
  add_op_sample(profile, "Add", nanoseconds(0));
  std::ostringstream zero;
  report_op_profile(nanoseconds(0), profile, zero);
  EXPECT_NE(zero.str().find("[talvo-profile] Add,0.000,0.00,1\n"), std::string::npos);
}

TEST(OpProfile, OverflowingTotalIsAFault) {
  OpProfile profile;
  add_op_sample(profile, "Add", nanoseconds(INT64_MAX));
  EXPECT_THROW(add_op_sample(profile, "Add", nanoseconds(1)), support::InternalFault);
}

}  // namespace
}  // namespace dovra::session
