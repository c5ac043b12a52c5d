#include <gtest/gtest.h>

#include <limits>
#include <thread>

#include "dovra-tracer/phase_record.hpp"

namespace dovra::tracer {
namespace {

class RecordingWriter : public TraceWriter {
 public:
  void write(const TraceEvent& e) override { events.push_back(e); }
  bool flush() override { return true; }
  std::vector<TraceEvent> events;
};

struct Recording {
  std::shared_ptr<TraceSink> sink = TraceSink::create();
  std::shared_ptr<RecordingWriter> writer = std::make_shared<RecordingWriter>();
  Recording() {
    sink->set_writer(writer);
    sink->set_enabled(true);
  }
};

TEST(PhaseFields, InsertReplacesInPlaceAndMergeKeepsOrder) {
  PhaseFields record = PhaseFields().with_u64("b", 0).with_u64("c", 3);
  record.merge(PhaseFields().with_u64("a", 1).with_u64("b", 2));
  EXPECT_EQ(record.keys(), (std::vector<std::string>{"b", "c", "a"}));
  EXPECT_EQ(*record.get("b")->as_u64(), 2u);
  // Non-negative signed numbers are kept as unsigned.
  EXPECT_NE(FieldValue(int64_t{5}).as_u64(), nullptr);
  EXPECT_NE(FieldValue(int64_t{-5}).as_i64(), nullptr);
  EXPECT_EQ(*PhaseFields().with_bytes(7).get("bytes")->as_u64(), 7u);
}

TEST(PhaseFields, BuildersOfEachKind) {
  const double inf = std::numeric_limits<double>::infinity();
  PhaseFields f = PhaseFields()
                      .with_str("policy", "whole_bank_resident")
                      .with_bool("has_symbols", true)
                      .with_f64("ratio", 0.5)
                      .with_f64("inf", inf)
                      .with_f64("nan", std::numeric_limits<double>::quiet_NaN())
                      .with_f64("neg_inf", -inf)
                      .with_u64("n", 1);
  EXPECT_EQ(*f.get("policy")->as_str(), "whole_bank_resident");
  EXPECT_TRUE(*f.get("has_symbols")->as_bool());
  EXPECT_EQ(*f.get("ratio")->as_f64(), 0.5);
  // Floats that are not finite become null.
  for (const char* key : {"inf", "nan", "neg_inf"}) EXPECT_TRUE(f.get(key)->is_null()) << key;
  // A second value under a key keeps one field, at the earlier position.
  PhaseFields g = std::move(f).with_f64("policy", 2.0).with_str("n", "later");
  EXPECT_EQ(g.keys(), (std::vector<std::string>{"policy", "has_symbols", "ratio", "inf", "nan", "neg_inf", "n"}));
  EXPECT_EQ(*g.get("policy")->as_f64(), 2.0);
  EXPECT_EQ(*g.get("n")->as_str(), "later");
}

TEST(PhaseRecord, NoGlobalSinkGivesNoRecord) {
  install_global_sink(nullptr);
  EXPECT_EQ(global_sink(), nullptr);
  EXPECT_FALSE(open_phase_record("load.parse_model", "load"));
}

TEST(PhaseRecord, DisabledSinkGivesInertRecords) {
  Recording r;
  r.sink->set_enabled(false);
  PhaseRecord record = PhaseRecord::open(r.sink, "x", "y");
  EXPECT_FALSE(record.is_open());
  record.set_fields(PhaseFields().with_u64("n", 1));
  record.merge_fields(PhaseFields().with_u64("n", 1));
  record.submit();
  EXPECT_TRUE(r.writer->events.empty());
  EXPECT_EQ(current_phase(), nullptr);
  install_global_sink(r.sink);
  EXPECT_FALSE(open_phase_record("x", "y"));
  install_global_sink(nullptr);
}

TEST(PhaseRecord, SubmitsOnceWithFieldsAndSource) {
  Recording r;
  {
    PhaseRecord record = PhaseRecord::open(r.sink, "load.parse_model", "load");
    record.set_fields(PhaseFields().with_str("path", "m.onnx").with_bool("textproto", false));
    record.submit();
    record.submit();
  }  // dropping a finished record writes nothing more
  ASSERT_EQ(r.writer->events.size(), 1u);
  const TraceEvent& e = r.writer->events[0];
  EXPECT_EQ(e.name, "load.parse_model");
  EXPECT_EQ(e.category, "load");
  EXPECT_EQ(e.pid, r.sink->pid());
  EXPECT_EQ(e.tid, thread_number());
  ASSERT_TRUE(e.dur_us);
  ASSERT_TRUE(e.args);
  EXPECT_EQ(e.args->keys(), (std::vector<std::string>{"path", "textproto", "source"}));
  EXPECT_NE(e.args->get("source")->as_str()->find("phase_record_test.cpp:"), std::string::npos);
}

TEST(PhaseRecord, ArgsAbsentWithoutFieldsOrSource) {
  Recording r;
  PhaseRecord::open(r.sink, "a", "b", std::nullopt).submit();
  ASSERT_EQ(r.writer->events.size(), 1u);
  EXPECT_FALSE(r.writer->events[0].args);
}

TEST(PhaseRecord, DroppedRecordIsSubmittedOnErrorPaths) {
  Recording r;
  auto failing_phase = [&]() -> bool {
    PhaseRecord record = PhaseRecord::open(r.sink, "load.validate_graph", "load");
    return false;  // early return without submit
  };
  EXPECT_FALSE(failing_phase());
  EXPECT_EQ(r.writer->events.size(), 1u);
}

TEST(PhaseRecord, CurrentPhaseFollowsNesting) {
  Recording r;
  PhaseRecord outer = PhaseRecord::open(r.sink, "outer", "t");
  auto outer_state = current_phase();
  {
    PhaseRecord inner = PhaseRecord::open(r.sink, "inner", "t");
    EXPECT_NE(current_phase(), outer_state);
    std::lock_guard lock(current_phase()->mutex);
    current_phase()->fields.insert("k", FieldValue(uint64_t{1}));
  }
  EXPECT_EQ(current_phase(), outer_state);
  outer.submit();
  EXPECT_EQ(current_phase(), nullptr);
  ASSERT_EQ(r.writer->events.size(), 2u);
  EXPECT_EQ(r.writer->events[0].name, "inner");
  EXPECT_NE(r.writer->events[0].args->get("k"), nullptr);
}

TEST(PhaseRecord, ThreadNumbersAreStablePerThreadAndDistinct) {
  uint64_t mine = thread_number();
  EXPECT_EQ(thread_number(), mine);
  uint64_t other = 0;
  std::thread([&] { other = thread_number(); }).join();
  EXPECT_NE(other, mine);
  EXPECT_GT(monotonic_micros(), 0u);
}

}  // namespace
}  // namespace dovra::tracer
