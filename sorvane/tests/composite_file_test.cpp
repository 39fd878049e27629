// Composite files: exact bytes of the table, lookups, and damaged tables.
#include <gtest/gtest.h>

#include "common/panic.h"
#include "sorvane/composite/composite_file.h"
#include "sorvane/directory/managed_directory.h"
#include "sorvane/directory/ram_directory.h"

using namespace sorvane;

namespace {

using Bytes = std::vector<uint8_t>;

// Writes (field, bytes) sub-files in order into a plain RamDirectory file.
Bytes write_composite(const std::vector<std::pair<uint32_t, Bytes>>& subs) {
  RamDirectory d;
  auto c = CompositeWrite::wrap(*d.open_write("c"));
  for (const auto& [field, bytes] : subs) {
    EXPECT_TRUE(c.for_field(field).write_all(bytes));
  }
  EXPECT_TRUE(std::move(c).close());
  return *d.atomic_read("c");
}

std::string error_of(const Bytes& file) {
  auto r = CompositeFile::open(FileSlice(file));
  return r ? "ok" : r.error().message;
}

TEST(CompositeFile, EmptyAndWorkedExample) {
  EXPECT_EQ(write_composite({}), (Bytes{0x80, 0x01, 0x00, 0x00, 0x00}));
  auto empty = CompositeFile::open(FileSlice(write_composite({})));
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->num_sub_files(), 0u);
  EXPECT_TRUE(empty->data().is_empty());

  Bytes ten(10, 0xAA), five(5, 0xBB);
  Bytes file = write_composite({{0, ten}, {3, five}});
  Bytes want;
  for (int i = 0; i < 10; ++i) want.push_back(0xAA);
  for (int i = 0; i < 5; ++i) want.push_back(0xBB);
  for (uint8_t b : {0x82, 0x80, 0, 0, 0, 0, 0x80, 0x8A, 3, 0, 0, 0, 0x80, 0x0D, 0, 0, 0}) want.push_back(b);
  ASSERT_EQ(file.size(), 32u);
  EXPECT_EQ(file, want);

  auto c = CompositeFile::open(FileSlice(file));
  ASSERT_TRUE(c.has_value());
  auto f0 = c->open_read(0), f3 = c->open_read(3);
  ASSERT_TRUE(f0 && f3);
  EXPECT_EQ(f0->start(), 0u);
  EXPECT_EQ(f0->end(), 10u);
  EXPECT_EQ(f3->start(), 10u);
  EXPECT_EQ(f3->end(), 15u);
  EXPECT_FALSE(c->open_read(1).has_value());
  EXPECT_FALSE(c->open_read_with_idx(0, 1).has_value());
}

TEST(CompositeFile, EmptySubFilesIndexesAndDuplicates) {
  RamDirectory d;
  auto c = CompositeWrite::wrap(*d.open_write("c"));
  c.for_field(1);
  ASSERT_TRUE(c.for_field_with_idx(1, 7).write_all(Bytes{1, 2, 3}));
  EXPECT_THROW(c.for_field(1), common::Panic);
  ASSERT_TRUE(std::move(c).close());
  auto f = CompositeFile::open(*d.open_read("c"));
  EXPECT_TRUE(f->open_read(1)->is_empty());
  EXPECT_EQ(f->open_read_with_idx(1, 7)->len(), 3u);

  // A key listed twice in a stored table: the later entry wins.
  Bytes dup = {9, 9, 0x82, 0x80, 5, 0, 0, 0, 0x80, 0x81, 5, 0, 0, 0, 0x80, 13, 0, 0, 0};
  auto r = CompositeFile::open(FileSlice(dup));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->open_read(5)->start(), 1u);
}

TEST(CompositeFile, ThroughTheManagedDirectory) {
  auto m = *ManagedDirectory::wrap(std::make_unique<RamDirectory>());
  auto c = CompositeWrite::wrap(*m.open_write("x.term"));
  ASSERT_TRUE(c.for_field(2).write_all(Bytes{4, 5}));
  ASSERT_TRUE(std::move(c).close());
  auto f = CompositeFile::open(*m.open_read("x.term"));
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ((*f->open_read(2)->read_bytes())[1], 5);
}

TEST(CompositeFile, DamagedTables) {
  struct Case {
    Bytes file;
    std::string message;
  } cases[] = {
      // Cut inside a VInt, inside a field id.
      {{0x82, 0x00, 2, 0, 0, 0}, "Reach end of buffer while reading VInt"},
      {{0x81, 0x80, 3, 0, 4, 0, 0, 0}, "failed to fill whole buffer"},
      {{0x81, 0x80, 0, 0, 0, 0, 0x00, 7, 0, 0, 0}, "Reach end of buffer while reading VInt"},
      // Shapes the format itself does not guard against.
      {{}, "Corrupted composite file: 0 bytes cannot hold the table length"},
      {{0x80, 1, 0}, "Corrupted composite file: 3 bytes cannot hold the table length"},
      {{0x80, 2, 0, 0, 0}, "Corrupted composite file: a table of 2 bytes in a file of 5"},
      {{0x80, 0xFF, 0xFF, 0xFF, 0xFF}, "Corrupted composite file: a table of 4294967295 bytes in a file of 5"},
      {{1, 2, 0x81, 0x83, 0, 0, 0, 0, 0x80, 7, 0, 0, 0}, "Corrupted composite file: sub-file 0 starts past the table"},
      {{0x7F, 0x7F, 0x7F, 0x8F, 0x80, 1, 0, 0, 0, 0x80, 10, 0, 0, 0}, "Reach end of buffer while reading VInt"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.file), c.message);
  // Every proper prefix of a real file fails or opens within its bytes.
  Bytes file = write_composite({{0, Bytes(10, 1)}, {3, Bytes(5, 2)}, {300, Bytes(200, 3)}});
  for (size_t n = 0; n < file.size(); ++n) {
    auto r = CompositeFile::open(FileSlice(Bytes(file.begin(), file.begin() + n)));
    if (r) {
      for (uint32_t field : {0u, 3u, 300u}) {
        if (auto s = r->open_read(field)) {
          EXPECT_LE(s->end(), r->data().len());
        }
      }
    }
  }
}

}  // namespace
