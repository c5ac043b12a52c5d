// Reads a JSON file into a JsonValue several times and prints the best and
// median wall times. bench/json_read.py writes the tokenizer.json-like input
// and compares the time with Python's json.loads.
//
//     json_read FILE [REPEATS]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "talvo-json/parse.hpp"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FILE [REPEATS]\n", argv[0]);
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  const int repeats = argc > 2 ? std::atoi(argv[2]) : 7;
  std::vector<double> parse_seconds;
  size_t top_level = 0;
  for (int i = 0; i < repeats; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    auto value = talvo::json::parse_json(text);
    auto t1 = std::chrono::steady_clock::now();
    if (!value) {
      std::fprintf(stderr, "%s\n", value.error().display().c_str());
      return 1;
    }
    top_level = value->is_object() ? value->as_object().size() : 0;
    parse_seconds.push_back(std::chrono::duration<double>(t1 - t0).count());
  }
  std::sort(parse_seconds.begin(), parse_seconds.end());
  const double mb = static_cast<double>(text.size()) / 1e6;
  std::printf("bytes %zu top_level_members %zu best_s %.6f median_s %.6f best_MBps %.1f\n", text.size(), top_level,
              parse_seconds.front(), parse_seconds[parse_seconds.size() / 2], mb / parse_seconds.front());
  return 0;
}
