#include <gtest/gtest.h>

#include <cstring>
#include <numeric>

#include "fenwix/parquet/bytes.h"
#include "fenwix/parquet/reader.h"
#include "fenwix/parquet/writer.h"
#include "test_support.h"

namespace fenwix::parquet {
namespace {

using namespace testing;

constexpr int64_t kBig = 24ll << 20;  // above the size served from mappings of their own

// Large buffers are reused after a free: their contents carry over, growth
// and shrinking keep the bytes, and the accounting comes back to where it
// started.
TEST(FileBufferPool, LargeBuffersKeepContentsThroughReuseAndResizing) {
  arrow::MemoryPool* pool = file_buffer_pool();
  const int64_t before = pool->bytes_allocated();
  std::uint8_t* a = nullptr;
  ASSERT_TRUE(pool->Allocate(kBig, &a).ok());
  std::memset(a, 0xAB, static_cast<std::size_t>(kBig));
  pool->Free(a, kBig);

  // A buffer of about the same size (possibly the kept one) is writable in
  // full; growing it past its mapping keeps every byte.
  std::uint8_t* b = nullptr;
  ASSERT_TRUE(pool->Allocate(kBig - 4096, &b).ok());
  for (int64_t i = 0; i < kBig - 4096; ++i) b[i] = static_cast<std::uint8_t>(i * 7);
  ASSERT_TRUE(pool->Reallocate(kBig - 4096, 3 * kBig, &b).ok());
  for (int64_t i = 0; i < kBig - 4096; i += 4093) ASSERT_EQ(b[i], static_cast<std::uint8_t>(i * 7)) << i;
  b[3 * kBig - 1] = 1;
  // Shrinking below the large size and growing from a small one both copy.
  ASSERT_TRUE(pool->Reallocate(3 * kBig, 1000, &b).ok());
  for (int64_t i = 0; i < 1000; ++i) ASSERT_EQ(b[i], static_cast<std::uint8_t>(i * 7)) << i;
  ASSERT_TRUE(pool->Reallocate(1000, kBig, &b).ok());
  for (int64_t i = 0; i < 1000; ++i) ASSERT_EQ(b[i], static_cast<std::uint8_t>(i * 7)) << i;
  pool->Free(b, kBig);
  EXPECT_EQ(pool->bytes_allocated(), before);
  pool->ReleaseUnused();
  EXPECT_EQ(pool->bytes_allocated(), before);
}

// Files large enough for kept buffers: writing and reading others in between
// (which leaves their bytes in the kept buffers) changes nothing in the next
// file or the next read.
TEST(FileBufferPool, FilesAreTheSameWhateverTheBuffersHeldBefore) {
  const int rows = 6000;
  const std::uint32_t dim = 768;  // 18 MB of f32 vectors, 9 MB as f16
  auto batch = ids_and_texts(rows);
  const auto ramp = ramp_vectors(rows, dim);
  std::vector<std::vector<float>> other(static_cast<std::size_t>(rows), std::vector<float>(dim));
  for (int r = 0; r < rows; ++r) std::iota(other[static_cast<std::size_t>(r)].begin(), other[static_cast<std::size_t>(r)].end(), -3.0f * r);
  for (auto precision : {core::Precision::F32, core::Precision::F16}) {
    auto p = policy("emb", dim, precision);
    auto first = write_vector_parquet(p, *batch, ramp, {});
    ASSERT_TRUE(first) << first.error().to_string();
    auto between = write_vector_parquet(p, *batch, other, {});
    ASSERT_TRUE(between) << between.error().to_string();
    auto again = write_vector_parquet(p, *batch, ramp, {});
    ASSERT_TRUE(again) << again.error().to_string();
    ASSERT_EQ(first->bytes->size(), again->bytes->size());
    EXPECT_TRUE(first->bytes->Equals(*again->bytes));

    const auto read = [](const Bytes& file) {
      auto r = read_vector_parquet(file, "emb");
      EXPECT_TRUE(r) << r.error().to_string();
      return r ? r->vectors.to_vectors() : std::vector<std::vector<float>>{};
    };
    const auto first_read = read(first->bytes);
    ASSERT_EQ(first_read.size(), static_cast<std::size_t>(rows));
    ASSERT_EQ(read(between->bytes).size(), static_cast<std::size_t>(rows));
    EXPECT_EQ(read(again->bytes), first_read);
    if (precision == core::Precision::F32) {
      EXPECT_EQ(first_read, ramp);
    }
  }
  file_buffer_pool()->ReleaseUnused();
}

}  // namespace
}  // namespace fenwix::parquet
