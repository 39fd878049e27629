// Column indexes: golden bytes, block layouts, lookups against a vector of
// bools, multivalued lookups and batch conversion, and damaged bytes.
#include "sorvane/columnar/column_index/column_index.h"

#include "sorvane/common/vint.h"
#include "test_util.h"

namespace sorvane::columnar {
namespace {

using testing::hex;

std::vector<uint8_t> write_optional(const std::vector<uint32_t>& rows, uint32_t num_rows) {
  VecWriter out;
  SpanSource<uint32_t> src(rows);
  auto n = write_column_index(SerializableColumnIndex::optional(src, num_rows), out);
  EXPECT_TRUE(n);
  EXPECT_EQ(*n, out.bytes().size());
  return out.take();
}

std::vector<uint8_t> write_multivalued(const std::vector<uint64_t>& offsets) {
  VecWriter out;
  SpanSource<uint64_t> src(offsets);
  auto n = write_column_index(SerializableColumnIndex::multivalued(src), out);
  EXPECT_TRUE(n);
  return out.take();
}

ColumnIndex open(const std::vector<uint8_t>& b) {
  auto idx = open_column_index(OwnedBytes(b));
  EXPECT_TRUE(idx) << (idx ? "" : idx.error().message);
  return idx ? std::move(*idx) : ColumnIndex::full();
}

TEST(ColumnIndex, Goldens) {
  EXPECT_EQ(hex(write_optional({}, 0)), "01 80 00 00");
  EXPECT_EQ(hex(write_optional({1, 3}, 10)), "01 8A 01 00 03 00 00 00 01 00 01 00");
  {
    VecWriter out;
    EXPECT_EQ(*write_column_index(SerializableColumnIndex::full(), out), 1u);
    EXPECT_EQ(hex(out.bytes()), "00");
  }
  ColumnIndex empty = open(write_optional({}, 0));
  EXPECT_EQ(empty.as_optional()->rank(0), 0u);
  ColumnIndex ten = open(write_optional({1, 3}, 10));
  const OptionalIndex& o = *ten.as_optional();
  EXPECT_EQ(o.num_rows(), 10u);
  EXPECT_EQ(o.num_non_null_rows(), 2u);
  EXPECT_EQ(ten.value_row_ids(3).start, 1u);
  EXPECT_EQ(ten.value_row_ids(3).end, 2u);
  EXPECT_EQ(ten.value_row_ids(2).start, ten.value_row_ids(2).end);
  EXPECT_FALSE(o.contains(12));
  EXPECT_EQ(o.rank(12), 2u);
  EXPECT_EQ(ten.get_cardinality(), Cardinality::Optional);
  EXPECT_EQ(ColumnIndex::empty(0).get_cardinality(), Cardinality::Full);
  EXPECT_EQ(ColumnIndex::empty(3).get_cardinality(), Cardinality::Optional);
}

TEST(ColumnIndex, BlockLayouts) {
  auto rows_upto = [](uint32_t n, uint32_t base = 0) {
    std::vector<uint32_t> r(n);
    for (uint32_t i = 0; i < n; ++i) r[i] = base + i;
    return r;
  };
  // 5119 rows are sparse (2 bytes each), 5120 dense (10240 bytes).
  EXPECT_EQ(write_optional(rows_upto(5119), 70000).size(), 1 + 3 + 10238 + 4 + 2u);
  EXPECT_EQ(write_optional(rows_upto(5120), 70000).size(), 1 + 3 + 10240 + 4 + 2u);
  // A full block: count field 65535.
  const auto full = write_optional(rows_upto(65536), 65536);
  EXPECT_EQ(hex(std::span<const uint8_t>(full).last(6)), "00 00 FF FF 01 00");
  ColumnIndex fi = open(full);
  EXPECT_EQ(fi.as_optional()->rank(65535), 65535u);
  EXPECT_TRUE(fi.as_optional()->contains(65535));
  // Blocks 0 and 3 only: the blocks between report block 0's count.
  std::vector<uint32_t> rows = {5, 9};
  for (uint32_t r : rows_upto(6000, 3 * 65536)) rows.push_back(r);
  ColumnIndex b03 = open(write_optional(rows, 4 * 65536));
  const OptionalIndex& o = *b03.as_optional();
  EXPECT_EQ(o.rank(65536), 2u);
  EXPECT_EQ(o.rank(2 * 65536 + 7), 2u);
  EXPECT_FALSE(o.contains(2 * 65536 + 7));
  EXPECT_EQ(o.rank(3 * 65536 + 10), 12u);
  auto cursor = o.select_cursor();
  EXPECT_EQ(cursor.select(1), 9u);
  EXPECT_EQ(cursor.select(2), 3 * 65536u);
  EXPECT_EQ(cursor.select(6001), 3 * 65536 + 5999u);
  EXPECT_EQ(cursor.select(6002), 4 * 65536u);  // past the non-null rows
}

// Random rows at several densities (sparse and dense blocks, empty blocks,
// a short last block) against a vector of bools.
TEST(ColumnIndex, OptionalAgainstVectorOfBools) {
  std::mt19937_64 rng(23);
  const struct {
    uint32_t num_rows;
    double density;
  } cases[] = {{1, 1.0}, {100, 0.3}, {65536, 0.5}, {65537, 0.08}, {200000, 0.05},
               {200000, 0.9}, {300000, 0.0005}, {131072, 1.0}};
  for (const auto& c : cases) {
    std::vector<bool> present(c.num_rows);
    std::vector<uint32_t> rows;
    for (uint32_t r = 0; r < c.num_rows; ++r) {
      // Vary the density per block so that dense and sparse blocks mix.
      const double d = ((r >> 16) % 2 == 0) ? c.density : c.density / 4;
      if (std::uniform_real_distribution<double>(0, 1)(rng) < d) {
        present[r] = true;
        rows.push_back(r);
      }
    }
    ColumnIndex idx = open(write_optional(rows, c.num_rows));
    const OptionalIndex& o = *idx.as_optional();
    ASSERT_EQ(o.num_non_null_rows(), rows.size());
    ASSERT_TRUE(idx.check_value_count(static_cast<uint32_t>(rows.size())));
    EXPECT_FALSE(idx.check_value_count(static_cast<uint32_t>(rows.size() + 1)));
    uint32_t rank = 0;
    for (uint32_t r = 0; r < c.num_rows; ++r) {
      ASSERT_EQ(o.rank(r), rank) << r;
      ASSERT_EQ(o.contains(r), present[r]) << r;
      const RowRange vr = idx.value_row_ids(r);
      ASSERT_EQ(vr.end - vr.start, present[r] ? 1u : 0u);
      if (present[r]) {
        ASSERT_EQ(vr.start, rank);
      }
      rank += present[r];
    }
    EXPECT_EQ(o.rank(c.num_rows + 5), rank);
    auto it = o.iter_non_null_rows();
    std::vector<uint32_t> listed;
    while (auto r = it.next()) listed.push_back(*r);
    ASSERT_EQ(listed, rows);
    // Batch conversion of an ascending subset of the ranks.
    std::vector<uint32_t> batch, want;
    for (uint32_t k = 0; k < rows.size(); ++k)
      if (rng() % 3 == 0) batch.push_back(k), want.push_back(rows[k]);
    idx.select_batch_in_place(0, batch);
    ASSERT_EQ(batch, want);
  }
}

TEST(ColumnIndex, Multivalued) {
  // Doc 0 owns 0..2, docs 1 and 2 none, doc 3 owns 3..6.
  ColumnIndex idx = open(write_multivalued({0, 3, 3, 3, 7}));
  EXPECT_EQ(idx.get_cardinality(), Cardinality::Multivalued);
  std::vector<uint32_t> batch = {0, 1, 5};
  idx.select_batch_in_place(0, batch);
  EXPECT_EQ(batch, (std::vector<uint32_t>{0, 3}));
  EXPECT_EQ(idx.value_row_ids(3).start, 3u);
  EXPECT_EQ(idx.value_row_ids(3).end, 7u);
  EXPECT_EQ(idx.value_row_ids(1).start, idx.value_row_ids(1).end);
  EXPECT_TRUE(idx.check_value_count(7));
  EXPECT_FALSE(idx.check_value_count(6));
  // Positions past the last offset stop at the document count.
  batch = {6, 100};
  idx.select_batch_in_place(0, batch);
  EXPECT_EQ(batch, (std::vector<uint32_t>{3, 4}));

  // Document windows to value windows.
  EXPECT_EQ(idx.docid_range_to_rowids({1, 4}).start, 3u);
  EXPECT_EQ(idx.docid_range_to_rowids({1, 4}).end, 7u);
  EXPECT_EQ(idx.docid_range_to_rowids({0, 99}).end, 7u);
  EXPECT_EQ(idx.num_docs(), 4u);
  ColumnIndex opt = open(write_optional({1, 3, 8}, 10));
  EXPECT_EQ(opt.docid_range_to_rowids({2, 9}).start, 1u);
  EXPECT_EQ(opt.docid_range_to_rowids({2, 9}).end, 3u);
  EXPECT_EQ(ColumnIndex::full().docid_range_to_rowids({2, 9}).end, 9u);
  EXPECT_EQ(ColumnIndex::empty(5).docid_range_to_rowids({2, 9}).end, 0u);
  EXPECT_FALSE(ColumnIndex::full().num_docs().has_value());

  std::vector<uint32_t> keep = {4, 5};
  ColumnIndex::full().select_batch_in_place(0, keep);
  EXPECT_EQ(keep, (std::vector<uint32_t>{4, 5}));
  ColumnIndex::empty(9).select_batch_in_place(0, keep);
  EXPECT_TRUE(keep.empty());

  // Random documents against their offsets; linear wins on long regular runs.
  std::mt19937_64 rng(4);
  for (int round = 0; round < 4; ++round) {
    const uint32_t docs = 50 + static_cast<uint32_t>(rng() % 3000);
    std::vector<uint64_t> offsets = {0};
    std::vector<uint32_t> owner;
    for (uint32_t d = 0; d < docs; ++d) {
      const uint32_t k = round == 0 ? 2 : static_cast<uint32_t>(rng() % 4);
      for (uint32_t j = 0; j < k; ++j) owner.push_back(d);
      offsets.push_back(offsets.back() + k);
    }
    const auto bytes = write_multivalued(offsets);
    if (round == 0 && docs >= 511) {
      EXPECT_EQ(bytes[1], 1);  // linear codec
    }
    ColumnIndex mi = open(bytes);
    for (uint32_t d = 0; d < docs; ++d) {
      const RowRange r = mi.value_row_ids(d);
      ASSERT_EQ(r.start, offsets[d]);
      ASSERT_EQ(r.end, offsets[d + 1]);
    }
    const uint32_t docid_start = docs / 3;
    std::vector<uint32_t> pos, want;
    for (uint32_t p = static_cast<uint32_t>(offsets[docid_start]); p < owner.size(); ++p) {
      if (rng() % 4 != 0) continue;
      pos.push_back(p);
      if (want.empty() || want.back() != owner[p]) want.push_back(owner[p]);
    }
    mi.select_batch_in_place(docid_start, pos);
    ASSERT_EQ(pos, want);
  }
}

TEST(ColumnIndex, OpenErrors) {
  struct Case {
    std::vector<uint8_t> bytes;
    IoErrorKind kind;
    std::string message;
  } cases[] = {
      {{}, IoErrorKind::UnexpectedEof, "Failed to deserialize column index. Empty buffer."},
      {{3}, IoErrorKind::InvalidData, "Invalid data"},
      {{2}, IoErrorKind::InvalidData, "Failed to read codec type"},
      {{2, 7}, IoErrorKind::InvalidData, "Failed to read codec type"},
      {{1, 0x0A, 0x00, 0x00}, IoErrorKind::InvalidData, "Reach end of buffer while reading VInt"},
  };
  for (const auto& c : cases) {
    auto r = open_column_index(OwnedBytes(c.bytes));
    ASSERT_FALSE(r) << hex(c.bytes);
    EXPECT_EQ(r.error().kind, c.kind) << hex(c.bytes);
    EXPECT_EQ(r.error().message, c.message) << hex(c.bytes);
  }
  // Inconsistent descriptors and blocks are refused.
  const std::vector<std::vector<uint8_t>> bad = {
      {1, 0x8A, 0x00},                                                  // no count
      {1, 0x8A, 0x01, 0x00},                                            // descriptors missing
      {1, 0x8A, 0x01, 0x00, 0x03, 0x00, 0x01, 0x00, 0x01, 0x00, 0x01, 0x00},  // block id 1 of 1
      {1, 0x8A, 0x03, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00},  // rows not ascending
      {1, 0x8A, 0x01, 0x00, 0x0C, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00},  // row 12 of 10
      {1, 0x8A, 0x01, 0x00, 0x00, 0x00, 0x02, 0x00, 0x01, 0x00},              // data too short
      {1, 0x82, 0x00, 0x00, 0x02, 0x00, 0x01, 0x00},                          // 3 values in 2 rows
  };
  for (const auto& b : bad) {
    auto r = open_column_index(OwnedBytes(b));
    EXPECT_FALSE(r) << hex(b);
    if (!r) {
      EXPECT_EQ(r.error().kind, IoErrorKind::InvalidData) << hex(b);
    }
  }
  // A dense block whose ranks disagree with its bits.
  std::vector<uint32_t> rows(6000);
  for (uint32_t i = 0; i < rows.size(); ++i) rows[i] = 2 * i;
  auto dense = write_optional(rows, 20000);
  ASSERT_TRUE(open_column_index(OwnedBytes(dense)));
  dense[1 + 3 + 10 * 7 + 8] ^= 1;  // the rank of mini-block 7
  EXPECT_FALSE(open_column_index(OwnedBytes(dense)));
  // Decreasing start offsets, stored value by value or as a line alone.
  EXPECT_FALSE(open_column_index(OwnedBytes(write_multivalued({0, 5, 3}))));
  auto linear_only = [](uint64_t slope, uint64_t intercept, uint32_t rows) {
    std::vector<uint8_t> b = {2, 1, 0x80, 0x81, 0x80};
    vint_append(rows, b);
    vint_append(slope, b);
    vint_append(intercept, b);
    b.push_back(0);  // width 0: the values are the line
    return b;
  };
  EXPECT_TRUE(open_column_index(OwnedBytes(linear_only(uint64_t{3} << 32, 5, 600))));
  EXPECT_FALSE(open_column_index(OwnedBytes(linear_only(~uint64_t{0}, 5, 600))));
  EXPECT_FALSE(open_column_index(OwnedBytes(linear_only(uint64_t{1} << 62, 5, 600))));
  EXPECT_FALSE(open_column_index(OwnedBytes(linear_only(uint64_t{1} << 32, 0xFFFFFFF0u, 600))));
  // A constant column of 2^32 - 1 offsets opens at once (no per-value walk).
  std::vector<uint8_t> flat = {2, 0, 0x80, 0x81, 0x80};
  vint_append(0xFFFFFFFFu, flat);
  auto f = open_column_index(OwnedBytes(flat));
  ASSERT_TRUE(f);
  EXPECT_EQ(f->as_multivalued()->num_docs(), 0xFFFFFFFEu);
  EXPECT_EQ(f->value_row_ids(5).end, 0u);
  std::vector<uint32_t> none = {0};
  f->select_batch_in_place(0, none);  // every document is empty: ends at the last
  EXPECT_EQ(none, (std::vector<uint32_t>{0xFFFFFFFEu}));
}

TEST(ColumnIndex, EveryProperPrefixFails) {
  std::vector<uint32_t> rows;
  for (uint32_t i = 0; i < 7000; i += 1) rows.push_back(i);
  const std::vector<std::vector<uint8_t>> blocks = {
      write_optional({1, 3}, 10), write_optional({}, 0), write_optional({5, 70000}, 70001),
      write_multivalued({0, 3, 3, 3, 7}), write_optional(rows, 7000)};
  for (const auto& b : blocks) {
    for (size_t len = 0; len < b.size(); ++len) {
      std::vector<uint8_t> prefix(b.begin(), b.begin() + static_cast<ptrdiff_t>(len));
      EXPECT_FALSE(open_column_index(OwnedBytes(prefix)))
          << len << " of " << b.size() << ": " << hex(std::span<const uint8_t>(prefix).first(std::min<size_t>(len, 16)));
    }
  }
  // The optional index carries no length: a prefix that ends in a VInt and
  // the bytes 00 00 is itself a whole index (no non-null row). Only such
  // prefixes open.
  const auto b = write_optional({0, 70000}, 70001);
  for (size_t len = 0; len < b.size(); ++len) {
    std::vector<uint8_t> prefix(b.begin(), b.begin() + static_cast<ptrdiff_t>(len));
    auto r = open_column_index(OwnedBytes(prefix));
    EXPECT_EQ(r.has_value(), len == 6) << len;
    if (r) {
      EXPECT_EQ(r->as_optional()->num_non_null_rows(), 0u);
    }
  }
}

}  // namespace
}  // namespace sorvane::columnar
