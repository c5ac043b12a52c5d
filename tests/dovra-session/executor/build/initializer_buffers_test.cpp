// How each initializer reaches the provider: used in place when the host can
// address it, its bytes are aligned enough and no node produces it; copied
// into a provider buffer of at least one byte otherwise; left without a
// buffer behind a lazy weight handle on a device the host cannot address.
#include "dovra-session/executor/build/initializer_buffers.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "dovra-session/kind_provider.hpp"

namespace dovra::session {
namespace {

namespace fs = std::filesystem;
using ir::DataType;
using ir::ValueId;
using K = ir::DeviceType::Kind;
using testing::KindProvider;

// 256 bytes 0, 1, 2, ... at a 64-byte boundary; inline initializers borrow
// windows of it at chosen offsets.
struct alignas(64) Pool {
  uint8_t bytes[256];
  Pool() {
    for (int i = 0; i < 256; ++i) bytes[i] = static_cast<uint8_t>(i);
  }
};
Pool& pool() {
  static Pool p;
  return p;
}

// The same 256 bytes in a file the weight store maps; mappings start on a
// page boundary, so an offset fixes the alignment of the window's address.
struct ExternalFile {
  fs::path dir, path;
  ExternalFile() {
    std::string tmpl = (fs::temp_directory_path() / "dovra-init-XXXXXX").string();
    EXPECT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir = fs::canonical(tmpl);
    path = dir / "weights.bin";
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(pool().bytes), 256);
  }
  ~ExternalFile() { fs::remove_all(dir); }
};

enum class Source { Inline, External, ExternalUnmapped };
enum class Outcome { Borrowed, Copied, Lazy, Failed };

struct Case {
  const char* what;
  Source source;
  DataType dtype;
  uint64_t offset;  // into the pool or the file
  uint64_t length;
  Outcome want;
  K device = K::Cpu;
  bool produced = false;  // some node writes the value too
  bool lazy = false;
};

TEST(InitializerBuffers, BorrowOrCopy) {
  ExternalFile file;
  const Case cases[] = {
      {"model bytes at 64", Source::Inline, DataType::Float32, 64, 16, Outcome::Borrowed},
      {"model bytes at 4 need 64", Source::Inline, DataType::Float32, 4, 16, Outcome::Copied},
      {"model bytes at 32 need 64", Source::Inline, DataType::Uint8, 32, 3, Outcome::Copied},
      {"external float at 4", Source::External, DataType::Float32, 4, 16, Outcome::Borrowed},
      {"external float at 2", Source::External, DataType::Float32, 2, 16, Outcome::Copied},
      {"external half at 2", Source::External, DataType::Float16, 2, 8, Outcome::Borrowed},
      {"external int64 at 4", Source::External, DataType::Int64, 4, 16, Outcome::Copied},
      {"external int64 at 8", Source::External, DataType::Int64, 8, 16, Outcome::Borrowed},
      {"external bytes at 1", Source::External, DataType::Uint8, 1, 5, Outcome::Borrowed},
      {"external 4-bit at 3", Source::External, DataType::Int4, 3, 2, Outcome::Borrowed},
      {"zero-length model bytes", Source::Inline, DataType::Float32, 0, 0, Outcome::Copied},
      {"zero-length external bytes", Source::External, DataType::Float32, 0, 0, Outcome::Copied},
      {"aligned but produced by a node", Source::Inline, DataType::Float32, 0, 16, Outcome::Copied, K::Cpu, true},
      {"on MLX the host addresses it", Source::Inline, DataType::Float32, 128, 8, Outcome::Borrowed, K::Mlx},
      {"on CUDA it is copied", Source::Inline, DataType::Float32, 0, 16, Outcome::Copied, K::Cuda},
      {"on CUDA a lazy handle serves it", Source::Inline, DataType::Float32, 0, 16, Outcome::Lazy, K::Cuda, false, true},
      {"on the CPU a lazy handle changes nothing", Source::Inline, DataType::Float32, 0, 16, Outcome::Borrowed, K::Cpu,
       false, true},
      {"external file never mapped", Source::ExternalUnmapped, DataType::Float32, 0, 16, Outcome::Failed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto provider = std::make_shared<KindProvider>(c.device);
    auto store = std::make_shared<loader::WeightStore>();
    ASSERT_TRUE(store->map_file(file.path.string(), {"w", "weights.bin", file.dir.string()}));
    Executor ex;
    ex.identity.provider = provider;
    ex.buffers.weights = store;
    ir::Graph& g = ex.plan.graph;
    g.opset_imports[""] = 17;
    ValueId w = g.add_value(c.dtype, {});
    ir::InitializerData entry;
    if (c.source == Source::Inline) {
      ir::TensorData t;
      t.dtype = c.dtype;
      t.dims = {c.length};
      t.data = support::Bytes::borrowed(nullptr, pool().bytes + c.offset, c.length);
      entry.v = std::move(t);
    } else {
      std::string path = c.source == Source::External ? file.path.string() : (file.dir / "other.bin").string();
      entry.v = ir::ExternalInitializer{path, c.offset, c.length, c.dtype, {c.length}};
    }
    g.set_initializer(w, std::move(entry));
    if (c.produced) {
      ir::Node n;
      n.op_type = "Identity";
      n.outputs = {w};
      g.add_node(std::move(n));
    }
    LazyWeightValues lazy;
    if (c.lazy) lazy.insert(w);

    auto counts = prepare_initializer_buffers(ex, lazy);
    // Declared whatever follows.
    EXPECT_EQ(ex.plan.declared_types.at(w), c.dtype);
    EXPECT_EQ(ex.plan.declared_shapes.at(w), std::vector<ir::Dim>{ir::Dim::fixed(c.length)});
    if (c.want == Outcome::Failed) {
      ASSERT_FALSE(counts);
      EXPECT_EQ(counts.error().display(),
                fmt::format("internal executor error: weight bytes unavailable for value#{}", w.value));
      continue;
    }
    ASSERT_TRUE(counts) << counts.error().display();
    InitializerCounts want;
    if (c.want == Outcome::Lazy) {
      want.lazy_initializers = 1;
      EXPECT_FALSE(ex.buffers.values.buffers.contains(w));
      EXPECT_FALSE(ex.buffers.values.shapes.contains(w));
      EXPECT_EQ(provider->allocations, 0);
    } else {
      want.initializers = 1;
      want.bytes = c.length;
      want.buffers = 1;
      (c.want == Outcome::Borrowed ? want.borrowed_initializers : want.copied_initializers) = 1;
      const ep::DeviceBuffer& b = ex.buffers.values.buffers.at(w);
      EXPECT_EQ(ex.buffers.values.shapes.at(w), std::vector<uint64_t>{c.length});
      if (c.want == Outcome::Borrowed) {
        EXPECT_EQ(b.ownership(), ep::BufferOwnership::Borrowed);
        EXPECT_EQ(b.len(), c.length);
        EXPECT_EQ(b.align(), c.source == Source::Inline ? 64u : required_initializer_alignment(c.dtype, true));
        EXPECT_EQ(provider->allocations, 0);
      } else {
        EXPECT_NE(b.ownership(), ep::BufferOwnership::Borrowed);
        EXPECT_EQ(provider->sizes, std::vector<uint64_t>{std::max<uint64_t>(c.length, 1)});
        EXPECT_EQ(b.align(), 64u);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(b.data()) % 64, 0u);
      }
      if (c.length > 0) {
        EXPECT_EQ(std::memcmp(b.data(), pool().bytes + c.offset, c.length), 0);
      }
    }
    EXPECT_EQ(counts->initializers, want.initializers);
    EXPECT_EQ(counts->bytes, want.bytes);
    EXPECT_EQ(counts->borrowed_initializers, want.borrowed_initializers);
    EXPECT_EQ(counts->copied_initializers, want.copied_initializers);
    EXPECT_EQ(counts->lazy_initializers, want.lazy_initializers);
    EXPECT_EQ(counts->prepared_initializers, want.prepared_initializers);
    EXPECT_EQ(counts->buffers, want.buffers);
  }
}

TEST(InitializerBuffers, AlignmentTable) {
  // External data needs the element alignment of its type, by type number.
  const uint64_t by_code[] = {1, 4, 1, 1, 2, 2, 4, 8, 1, 1, 2, 8, 4, 8, 4, 8, 2, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
  for (int code = 0; code <= ir::kMaxDataTypeCode; ++code) {
    DataType t = *ir::data_type_from_code(code);
    EXPECT_EQ(required_initializer_alignment(t, true), by_code[code]) << ir::data_type_name(t);
    EXPECT_EQ(required_initializer_alignment(t, false), 64u) << ir::data_type_name(t);
  }
}

TEST(InitializerBuffers, ProviderFailuresFailTheBuildAndGiveMemoryBack) {
  struct FailCase {
    bool allocate, upload;
    const char* text;
    int deallocations;
  };
  const FailCase cases[] = {
      {true, false, "kernel execution failed: kind_ep: no memory", 0},
      {false, true, "kernel execution failed: kind_ep: upload refused", 1},
  };
  for (const FailCase& c : cases) {
    SCOPED_TRACE(c.text);
    auto provider = std::make_shared<KindProvider>(K::Cuda);
    provider->fail_allocate = c.allocate;
    provider->fail_upload = c.upload;
    Executor ex;
    ex.identity.provider = provider;
    ex.buffers.weights = std::make_shared<loader::WeightStore>();
    ValueId w = ex.plan.graph.add_value(DataType::Float32, {});
    ir::TensorData t;
    t.dtype = DataType::Float32;
    t.dims = {2};
    t.data = support::Bytes(std::vector<uint8_t>(8, 7));
    ex.plan.graph.set_initializer(w, ir::InitializerData{std::move(t)});
    auto counts = prepare_initializer_buffers(ex);
    ASSERT_FALSE(counts);
    ASSERT_NE(counts.error().get_if<SessionError::Ep>(), nullptr) << counts.error().display();
    EXPECT_EQ(counts.error().display(), c.text);
    EXPECT_EQ(provider->deallocations, c.deallocations);
    EXPECT_FALSE(ex.buffers.values.buffers.contains(w));
  }
}

}  // namespace
}  // namespace dovra::session
