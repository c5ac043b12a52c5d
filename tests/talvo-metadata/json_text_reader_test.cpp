// The JSON text front-end: forms, messages, positions and key paths.
#include <gtest/gtest.h>

#include "test_schemas.hpp"

namespace talvo::metadata::testing {
namespace {

struct Case {
  std::string text;
  std::string expected;  // "ok" or the rendered failure
};

template <class T>
void expect_json(const std::vector<Case>& cases) {
  for (const Case& c : cases) EXPECT_EQ(json_text_outcome<T>(c.text), c.expected) << c.text;
}

TEST(JsonTextReader, SmokeReadsADocument) {
  auto doc = load_json_text<Record<Doc>>(R"({"schema_version": "v1.2", "model": {"attention": {"type": "gqa"}}, "ports": [{"name": "p"}]})");
  ASSERT_TRUE(doc) << doc.error().display();
  EXPECT_EQ(doc->schema_version, "v1.2");
  EXPECT_EQ(doc->model->attention->type, "gqa");
  ASSERT_EQ(doc->ports.size(), 1u);
  EXPECT_EQ(doc->ports[0].count, 7u);
}

}  // namespace
}  // namespace talvo::metadata::testing
