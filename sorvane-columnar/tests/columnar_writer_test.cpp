// Recording, serialization goldens and the columnar reader over what the
// writer produced.
#include <gtest/gtest.h>

#include <random>

#include "sorvane/columnar/columnar/reader.h"
#include "sorvane/columnar/columnar/writer.h"
#include "test_util.h"

namespace sorvane::columnar {
namespace {

using testing::hex;

std::vector<uint8_t> serialize(ColumnarWriter& w, uint32_t num_rows,
                               std::optional<std::span<const uint32_t>> map = std::nullopt) {
  VecWriter out;
  auto r = w.serialize(num_rows, map, out);
  EXPECT_TRUE(r) << (r ? "" : r.error().message);
  return out.take();
}

ColumnarReader open(const std::vector<uint8_t>& file) {
  auto r = ColumnarReader::open(FileSlice(file));
  EXPECT_TRUE(r) << (r ? "" : r.error().message);
  return std::move(*r);
}

DynamicColumnHandle only_column(const ColumnarReader& r, std::string_view name) {
  auto h = r.read_columns(name);
  EXPECT_TRUE(h);
  EXPECT_EQ(h->size(), 1u);
  return h->at(0);
}

std::string column_hex(const DynamicColumnHandle& h) {
  return hex(h.file_slice().read_bytes()->as_slice());
}

// The values of every row (value_row_ids) of a u64 view.
std::vector<std::vector<uint64_t>> rows_of(const Column<uint64_t>& c, uint32_t num_rows) {
  std::vector<std::vector<uint64_t>> out(num_rows);
  for (uint32_t d = 0; d < num_rows; ++d) {
    auto r = c.index.value_row_ids(d);
    for (uint32_t i = r.start; i < r.end; ++i) out[d].push_back(c.values->get_val(i));
  }
  return out;
}

TEST(ColumnarWriter, RecordedOperationBytes) {
  struct Case {
    const char* what;
    NumericalValue v;
    const char* bytes;  // after the NewDoc(0) byte 00
  };
  const Case cases[] = {
      {"u64 5", NumericalValue::u64(5), "00 42 01 05"},
      {"i64 -1", NumericalValue::i64(-1), "00 42 00 01"},
      {"i64 0", NumericalValue::i64(0), "00 41 00"},
      {"f64", NumericalValue::f64(1.5), "00 49 02 00 00 00 00 00 00 F8 3F"},
  };
  for (const auto& c : cases) {
    ColumnarWriter w;
    ASSERT_TRUE(w.record_numerical(0, "n", c.v));
    EXPECT_EQ(hex(w.recorded_operations("n", ColumnType::U64)), c.bytes) << c.what;
  }
  ColumnarWriter w;
  ASSERT_TRUE(w.record_bool(300, "b", true));
  EXPECT_EQ(hex(w.recorded_operations("b", ColumnType::Bool)), "02 2C 01 41 01");
}

TEST(ColumnarWriter, NulInNameIsAnErrorValue) {
  ColumnarWriter w;
  const std::string name("a\0b", 3);
  for (auto r : {w.record_numerical(0, name, NumericalValue::u64(1)), w.record_str(0, name, "x"),
                 w.record_column_type(name, ColumnType::Bool, false)}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "key may not contain the 0 byte");
    EXPECT_EQ(r.error().kind, IoErrorKind::InvalidInput);
  }
  // The key writer still maps 0x00 to '0' for names from elsewhere.
  std::vector<uint8_t> key;
  write_column_key(std::span(reinterpret_cast<const uint8_t*>(name.data()), 3), ColumnType::U64, key);
  EXPECT_EQ(hex(key), "61 30 62 00 01");
}

TEST(ColumnarWriter, NumericalTypeFromFlags) {
  struct Case {
    std::vector<NumericalValue> values;
    ColumnType type;
  };
  const Case cases[] = {
      {{NumericalValue::u64(9223372036854775806ull)}, ColumnType::I64},
      {{NumericalValue::u64(9223372036854775807ull)}, ColumnType::U64},  // the bound clears i64
      {{NumericalValue::i64(-1), NumericalValue::u64(9223372036854775807ull)}, ColumnType::F64},
      {{NumericalValue::i64(-1), NumericalValue::u64(3)}, ColumnType::I64},
      {{NumericalValue::u64(1), NumericalValue::f64(0.5)}, ColumnType::F64},
  };
  for (const auto& c : cases) {
    ColumnarWriter w;
    for (uint32_t i = 0; i < c.values.size(); ++i) ASSERT_TRUE(w.record_numerical(i, "n", c.values[i]));
    auto file = serialize(w, static_cast<uint32_t>(c.values.size()));
    EXPECT_EQ(only_column(open(file), "n").column_type(), c.type);
  }
  ColumnarWriter w;
  ASSERT_TRUE(w.record_numerical(0, "f", NumericalValue::f64(1)));
  EXPECT_TRUE(w.record_column_type("f", ColumnType::F64, false));
  EXPECT_THROW((void)w.record_column_type("f", ColumnType::I64, false), std::exception);
}

TEST(ColumnarWriter, TermIdsInFirstSeenOrderAndSortOrder) {
  ColumnarWriter w;
  for (auto [row, s] : {std::pair{0u, "b"}, {1u, "a"}, {2u, "b"}}) ASSERT_TRUE(w.record_str(row, "s", s));
  EXPECT_EQ(hex(w.recorded_operations("s", ColumnType::Str)), "00 40 01 01 41 01 01 02 40");

  ColumnarWriter v;
  ASSERT_TRUE(v.record_numerical(2, "x", NumericalValue::f64(-1.5)));
  EXPECT_EQ(v.sort_order("x", 4, false), (std::vector<uint32_t>{2, 0, 1, 3}));
  EXPECT_EQ(v.sort_order("x", 4, true), (std::vector<uint32_t>{0, 1, 3, 2}));
  EXPECT_TRUE(v.sort_order("absent", 4, false).empty());
}

TEST(ColumnarSerializer, Goldens) {
  {
    ColumnarWriter w;
    ASSERT_TRUE(w.record_column_type("id", ColumnType::U64, false));
    for (uint32_t i = 0; i < 3; ++i) ASSERT_TRUE(w.record_numerical(i, "id", NumericalValue::u64(10 * (i + 1))));
    auto file = serialize(w, 3);
    auto r = open(file);
    auto h = only_column(r, "id");
    EXPECT_EQ(h.column_type(), ColumnType::U64);
    EXPECT_EQ(column_hex(h), "00 00 8A 8A 82 83 24 01 00 00 00");
    EXPECT_EQ(h.file_slice().start(), 0u);
    EXPECT_EQ(h.file_slice().end(), 11u);
    // The key dictionary holds 69 64 00 01.
    auto all = r.list_all_columns();
    ASSERT_TRUE(all);
    ASSERT_EQ(all->size(), 1u);
    EXPECT_EQ(all->at(0).first, "id");
    EXPECT_EQ(hex(std::span(file).last(8)), "01 00 00 00 02 71 77 42");
    EXPECT_EQ(load_u32_le(file.data() + file.size() - 12), 3u);

    // The same values in 5 rows: optional over rows 0, 1, 2.
    ColumnarWriter w5;
    for (uint32_t i = 0; i < 3; ++i) ASSERT_TRUE(w5.record_numerical(i, "id", NumericalValue::u64(10 * (i + 1))));
    auto c = only_column(open(serialize(w5, 5)), "id").open();
    ASSERT_TRUE(c);
    auto* opt = c->index().as_optional();
    ASSERT_TRUE(opt);
    EXPECT_EQ(opt->num_rows(), 5u);
    EXPECT_EQ(opt->num_non_null_rows(), 3u);
    EXPECT_TRUE(opt->contains(2) && !opt->contains(3));
  }
  {
    ColumnarWriter w;
    ASSERT_TRUE(w.record_column_type("e", ColumnType::U64, false));
    EXPECT_EQ(column_hex(only_column(open(serialize(w, 0)), "e")), "00 00 80 81 80 80 01 00 00 00");
    ColumnarWriter w1;
    ASSERT_TRUE(w1.record_column_type("e", ColumnType::Str, false));
    auto c = only_column(open(serialize(w1, 2)), "e").open();
    ASSERT_TRUE(c) << c.error().message;
    ASSERT_TRUE(c->index().as_optional());
    EXPECT_EQ(std::get<BytesColumn>(c->column).num_terms(), 0u);
  }
  {
    ColumnarWriter w;
    ASSERT_TRUE(w.record_numerical(0, "m", NumericalValue::u64(1)));
    ASSERT_TRUE(w.record_numerical(2, "m", NumericalValue::u64(2)));
    ColumnarWriter w2 = std::move(w);
    auto c = only_column(open(serialize(w2, 3)), "m").open();
    ASSERT_TRUE(c->index().as_optional());
    ColumnarWriter m;
    ASSERT_TRUE(m.record_numerical(0, "m", NumericalValue::u64(1)));
    ASSERT_TRUE(m.record_numerical(2, "m", NumericalValue::u64(2)));
    ASSERT_TRUE(m.record_numerical(2, "m", NumericalValue::u64(3)));
    auto mc = only_column(open(serialize(m, 3)), "m").open();
    auto* mv = mc->index().as_multivalued();
    ASSERT_TRUE(mv);
    EXPECT_EQ(collect_values(*mv->start_index_column()), (std::vector<uint32_t>{0, 1, 1, 3}));
  }
  {
    ColumnarWriter w;
    for (auto [row, s] : {std::pair{0u, "b"}, {1u, "a"}, {2u, "b"}}) ASSERT_TRUE(w.record_str(row, "s", s));
    auto c = only_column(open(serialize(w, 3)), "s").open();
    ASSERT_TRUE(c);
    const auto& bc = std::get<BytesColumn>(c->column);
    EXPECT_EQ(collect_values(*bc.ordinals.values), (std::vector<uint64_t>{1, 0, 1}));
    auto st = bc.dictionary->stream();
    std::string keys;
    while (st->advance()) keys.append(reinterpret_cast<const char*>(st->key().data()), st->key().size());
    EXPECT_EQ(keys, "ab");
  }
  {
    ColumnarWriter w;
    ASSERT_TRUE(w.record_column_type("x", ColumnType::U64, false));
    for (uint32_t i = 0; i < 3; ++i) ASSERT_TRUE(w.record_numerical(i, "x", NumericalValue::u64(100 + i)));
    const std::vector<uint32_t> map{2, 0, 1};
    auto c = only_column(open(serialize(w, 3, map)), "x").open_u64_lenient();
    EXPECT_EQ(collect_values(*c->values), (std::vector<uint64_t>{101, 102, 100}));
  }
  {
    ColumnarWriter w;
    for (auto name : {"ab", "a.b", "a"}) {
      ASSERT_TRUE(w.record_column_type(name, ColumnType::U64, false));
      ASSERT_TRUE(w.record_numerical(0, name, NumericalValue::u64(1)));
    }
    ASSERT_TRUE(w.record_str(0, "a", "t"));
    auto all = open(serialize(w, 1)).list_all_columns();
    std::vector<std::pair<std::string, ColumnType>> got;
    for (auto& [n, h] : *all) got.emplace_back(n, h.column_type());
    EXPECT_EQ(got, (std::vector<std::pair<std::string, ColumnType>>{
                       {"a", ColumnType::U64}, {"a", ColumnType::Str}, {"a.b", ColumnType::U64}, {"ab", ColumnType::U64}}));
  }
  {
    ColumnarWriter w;
    auto file = serialize(w, 7);
    auto r = open(file);
    EXPECT_EQ(r.num_rows(), 7u);
    EXPECT_TRUE(r.list_all_columns()->empty());
    // The empty key dictionary and the footer only.
    EXPECT_EQ(load_u64_le(file.data() + file.size() - 20) + 20, file.size());
  }
}

TEST(ColumnarSerializer, SortValuesWithinRow) {
  for (bool sorted : {false, true}) {
    ColumnarWriter w;
    ASSERT_TRUE(w.record_column_type("s", ColumnType::Str, sorted));
    for (auto t : {"c", "a", "b"}) ASSERT_TRUE(w.record_str(0, "s", t));
    ASSERT_TRUE(w.record_str(1, "s", "a"));
    auto c = only_column(open(serialize(w, 2)), "s").open_u64_lenient();
    const std::vector<uint64_t> expected =
        sorted ? std::vector<uint64_t>{0, 1, 2, 0} : std::vector<uint64_t>{2, 0, 1, 0};
    EXPECT_EQ(collect_values(*c->values), expected);
  }
  ColumnarWriter w;
  EXPECT_THROW((void)w.record_column_type("n", ColumnType::U64, true), std::exception);
}

TEST(ColumnarReader, NamesTypesAndLenientViews) {
  ColumnarWriter w;
  ASSERT_TRUE(w.record_numerical(0, "x", NumericalValue::i64(-2)));
  ASSERT_TRUE(w.record_numerical(0, "xy", NumericalValue::u64(5)));
  ASSERT_TRUE(w.record_str(0, "x", "zz"));
  ASSERT_TRUE(w.record_str(1, "x", "aa"));
  ASSERT_TRUE(w.record_numerical(1, "x", NumericalValue::i64(3)));
  Ipv6Addr a1 = Ipv6Addr::from_u128(7), a2 = Ipv6Addr::from_u128(Ipv6Addr::U128{1} << 100);
  ASSERT_TRUE(w.record_ip_addr(0, "ip", a1));
  ASSERT_TRUE(w.record_ip_addr(1, "ip", a2));
  auto r = open(serialize(w, 2));
  auto hx = r.read_columns("x");
  ASSERT_EQ(hx->size(), 2u);
  EXPECT_EQ(hx->at(0).column_type(), ColumnType::I64);
  EXPECT_EQ(hx->at(1).column_type(), ColumnType::Str);
  EXPECT_EQ(r.read_columns("xy")->size(), 1u);
  EXPECT_TRUE(r.read_columns("")->empty());
  EXPECT_TRUE(r.read_columns("xyz")->empty());

  auto i = hx->at(0).open_u64_lenient();
  EXPECT_EQ(collect_values(*i->values),
            (std::vector<uint64_t>{to_ordered_u64<int64_t>(-2), to_ordered_u64<int64_t>(3)}));
  auto typed = hx->at(0).open();
  EXPECT_EQ(collect_values(*std::get<Column<int64_t>>(typed->column).values), (std::vector<int64_t>{-2, 3}));
  EXPECT_EQ(collect_values(*hx->at(1).open_u64_lenient()->values), (std::vector<uint64_t>{1, 0}));
  auto ip = only_column(r, "ip");
  EXPECT_EQ(collect_values(*ip.open_u64_lenient()->values), (std::vector<uint64_t>{1, 2}));
  auto ipc = ip.open();
  EXPECT_EQ(collect_values(*std::get<Column<Ipv6Addr>>(ipc->column).values), (std::vector<Ipv6Addr>{a1, a2}));
  EXPECT_FALSE(ipc->coerce_to_u64());
}

// Random writers against a plain model of their rows, read back through the
// reader, with and without a row mapping.
TEST(ColumnarWriter, RandomRoundTrip) {
  std::mt19937_64 rng(23);
  for (int iter = 0; iter < 40; ++iter) {
    const uint32_t num_rows = static_cast<uint32_t>(rng() % 300);
    ColumnarWriter w;
    // model[column][row] = values as u64 codes (Str: the term bytes' ordinal later)
    std::vector<std::vector<uint64_t>> ints(num_rows), dates(num_rows), bools(num_rows);
    std::vector<std::vector<std::string>> strs(num_rows);
    const int density = static_cast<int>(rng() % 4);
    for (uint32_t row = 0; row < num_rows; ++row) {
      const int nv = density == 0 ? 1 : static_cast<int>(rng() % (density + 1));
      for (int k = 0; k < nv; ++k) {
        const int64_t v = static_cast<int64_t>(rng() % 1000) - 500;
        ASSERT_TRUE(w.record_numerical(row, "i", NumericalValue::i64(v)));
        ints[row].push_back(to_ordered_u64<int64_t>(v));
        ASSERT_TRUE(w.record_datetime(row, "d", v * 1000));
        dates[row].push_back(to_ordered_u64<int64_t>(v * 1000));
        ASSERT_TRUE(w.record_bool(row, "b", v & 1));
        bools[row].push_back(v & 1);
        std::string s(1 + rng() % 3, static_cast<char>('a' + rng() % 5));
        ASSERT_TRUE(w.record_str(row, "s", s));
        strs[row].push_back(s);
      }
    }
    std::vector<uint32_t> perm(num_rows);
    for (uint32_t i = 0; i < num_rows; ++i) perm[i] = i;
    const bool mapped = iter % 2 == 1;
    if (mapped) std::shuffle(perm.begin(), perm.end(), rng);
    auto file = serialize(w, num_rows, mapped ? std::optional<std::span<const uint32_t>>(perm) : std::nullopt);
    auto r = open(file);
    auto check = [&](const char* name, const std::vector<std::vector<uint64_t>>& model) {
      auto hs = r.read_columns(name);
      if (model.empty() || std::all_of(model.begin(), model.end(), [](auto& v) { return v.empty(); })) {
        EXPECT_TRUE(hs->empty());
        return;
      }
      auto c = hs->at(0).open_u64_lenient();
      ASSERT_TRUE(c) << c.error().message;
      auto got = rows_of(*c, num_rows);
      for (uint32_t old = 0; old < num_rows; ++old) EXPECT_EQ(got[perm[old]], model[old]) << name << old;
    };
    check("i", ints);
    check("d", dates);
    check("b", bools);
    std::vector<std::string> sorted_terms;
    for (auto& row : strs) sorted_terms.insert(sorted_terms.end(), row.begin(), row.end());
    std::sort(sorted_terms.begin(), sorted_terms.end());
    sorted_terms.erase(std::unique(sorted_terms.begin(), sorted_terms.end()), sorted_terms.end());
    std::vector<std::vector<uint64_t>> ords(num_rows);
    for (uint32_t row = 0; row < num_rows; ++row)
      for (auto& s : strs[row])
        ords[row].push_back(std::lower_bound(sorted_terms.begin(), sorted_terms.end(), s) - sorted_terms.begin());
    check("s", ords);
  }
}

}  // namespace
}  // namespace sorvane::columnar
