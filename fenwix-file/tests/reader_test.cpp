#include "fenwix/file/reader.h"

#include <gtest/gtest.h>

#include <functional>

#include "common/log.h"
#include "file_fixtures.h"
#include "fenwix/parquet/reader.h"

namespace fenwix::file {
namespace {

using namespace testing;

constexpr std::uint32_t kDim = 4;
constexpr int kRows = 20;

struct Fixture {
  core::VectorStoragePolicy p = policy("emb", kDim);
  std::shared_ptr<arrow::RecordBatch> batch = ids_and_texts(kRows);
  Vectors v = random_vectors(kRows, kDim);
  std::uint64_t f = parquet_head(p, *batch, v);

  std::vector<std::uint8_t> hnsw_section(std::uint64_t offset, const Vectors& vecs,
                                         std::uint64_t records) const {
    return build_index_section(p, vecs, records, offset, index_build::Hnsw{}, nullptr).value();
  }
  std::vector<std::uint8_t> ivf_section(std::uint64_t offset) const {
    core::IvfPqConfig c;
    c.nlist = 2;
    c.nprobe = 1;
    c.pq_m = 2;
    c.pq_k = 4;
    c.max_iter = 3;
    return build_index_section(p, v, kRows, offset, index_build::IvfPq{c}, nullptr).value();
  }
  parquet::Bytes file(const parquet::KeyValuePairs& pairs, const std::vector<std::uint8_t>& mid) const {
    return splice(p, *batch, v, pairs, mid);
  }
  parquet::Bytes good() const {
    return file({{"fenwix.footer_offset", std::to_string(f)}}, hnsw_section(f, v, kRows));
  }
};

// A section with one header byte range overwritten.
std::vector<std::uint8_t> patched(std::vector<std::uint8_t> s, std::size_t at,
                                  std::vector<std::uint8_t> bytes) {
  std::memcpy(s.data() + at, bytes.data(), bytes.size());
  return s;
}
std::vector<std::uint8_t> le64(std::uint64_t v) {
  std::vector<std::uint8_t> b(8);
  store_u64(b.data(), v);
  return b;
}

TEST(DataFileReader, GoodFileAndTrailerRule) {
  Fixture x;
  VectorFileReader r(x.good(), "emb", kDim);
  EXPECT_EQ(r.footer_offset().value(), x.f);
  EXPECT_TRUE(r.load_index_checked());
  auto c = r.read_centroid();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->values.size(), kDim);
  EXPECT_GT(c->radius, 0);

  // Without the key the trailer just before the footer names the section.
  auto no_key = x.file({}, x.hnsw_section(x.f, x.v, kRows));
  EXPECT_EQ(VectorFileReader(no_key, "emb", kDim).footer_offset().value(), x.f);

  // With a full-text section after it, those bytes end the blob instead.
  auto sec = x.hnsw_section(x.f, x.v, kRows);
  std::vector<std::uint8_t> mid = sec;
  std::uint8_t h[16];
  encode_fts_header(30, h);
  mid.insert(mid.end(), h, h + 16);
  mid.insert(mid.end(), 30, 0xAB);
  auto fts_no_key = x.file({{"fenwix.fts_offset", std::to_string(x.f + sec.size())}}, mid);
  auto fo = VectorFileReader(fts_no_key, "emb", kDim).footer_offset();
  ASSERT_FALSE(fo);
  EXPECT_EQ(fo.error().to_string(),
            "Fenwix footer magic mismatch: expected FNWX, got [171, 171, 171, 171]");
  auto blob = VectorFileReader(fts_no_key, "emb", kDim).read_fts_blob();
  ASSERT_TRUE(blob && *blob);
  EXPECT_EQ((**blob)->size(), 30);

  // A Parquet file without sections whose head is shorter than a trailer.
  auto empty = arrow::RecordBatch::Make(arrow::schema({}), 0, arrow::ArrayVector{});
  auto tiny = parquet::write_vector_parquet(policy("emb", 1), *empty, {}, {}).value().bytes;
  ASSERT_LT(tail(tiny), 24u);
  fo = VectorFileReader(tiny, "emb", 1).footer_offset();
  ASSERT_FALSE(fo);
  EXPECT_EQ(fo.error().to_string(), "file is not a valid Fenwix file (no FNWX trailer)");
}

// Every error text of the reader, on a table of damaged files.
TEST(DataFileReader, DamagedFiles) {
  Fixture x;
  const std::string f = std::to_string(x.f);
  const auto good_sec = x.hnsw_section(x.f, x.v, kRows);
  using Op = std::function<std::string(const VectorFileReader&)>;
  auto err = [](auto r) { return r ? std::string("ok") : r.error().to_string(); };
  const Op footer = [&](const VectorFileReader& r) { return err(r.footer_offset()); };
  const Op header = [&](const VectorFileReader& r) { return err(r.section_header()); };
  const Op centroid = [&](const VectorFileReader& r) { return err(r.read_centroid()); };
  const Op fts = [&](const VectorFileReader& r) { return err(r.read_fts_blob()); };
  const Op index = [&](const VectorFileReader& r) { return err(r.load_column_index("emb")); };
  const Op checked = [&](const VectorFileReader& r) { return err(r.load_index_checked()); };
  const std::string not_fenwix = "file is not a valid Fenwix file (no FNWX trailer)";
  const std::string nines(20, '9');

  // The full-text section at the end of the middle bytes.
  auto with_fts = [&](std::vector<std::uint8_t> fts_bytes) {
    std::vector<std::uint8_t> mid = good_sec;
    mid.insert(mid.end(), fts_bytes.begin(), fts_bytes.end());
    return mid;
  };
  const std::string fts_at = std::to_string(x.f + good_sec.size());
  std::uint8_t fh[16];
  encode_fts_header(8, fh);
  std::vector<std::uint8_t> fts_ok(fh, fh + 16);
  fts_ok.insert(fts_ok.end(), 8, 'x');
  std::vector<std::uint8_t> fts_bad_magic = fts_ok;
  fts_bad_magic[0] = 0, fts_bad_magic[1] = 1, fts_bad_magic[2] = 2, fts_bad_magic[3] = 3;
  std::vector<std::uint8_t> fts_long = fts_ok;
  store_u64(fts_long.data() + 8, 1u << 30);
  std::vector<std::uint8_t> fts_huge = fts_ok;
  store_u64(fts_huge.data() + 8, UINT64_MAX - 4);

  struct Case {
    const char* name;
    parquet::KeyValuePairs pairs;
    std::vector<std::uint8_t> mid;
    Op op;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"plus sign accepted", {{"fenwix.footer_offset", "+" + f}}, good_sec, checked, "ok"},
      {"letters", {{"fenwix.footer_offset", "12a"}}, good_sec, footer, not_fenwix},
      {"empty", {{"fenwix.footer_offset", ""}}, good_sec, footer, not_fenwix},
      {"minus", {{"fenwix.footer_offset", "-1"}}, good_sec, footer, not_fenwix},
      {"lone plus", {{"fenwix.footer_offset", "+"}}, good_sec, footer, not_fenwix},
      {"overflow", {{"fenwix.footer_offset", nines}}, good_sec, footer, not_fenwix},
      {"offset near 2^64", {{"fenwix.footer_offset", std::to_string(UINT64_MAX - 9)}}, good_sec,
       header, not_fenwix},
      {"header past the end", {{"fenwix.footer_offset", "100000"}}, good_sec, header, not_fenwix},
      {"magic", {{"fenwix.footer_offset", f}}, patched(good_sec, 0, {'F', 'N', 'W', 'Y'}), header,
       "Fenwix footer magic mismatch: expected FNWX, got [70, 78, 87, 89]"},
      {"version", {{"fenwix.footer_offset", f}}, patched(good_sec, 4, {2, 0}), header,
       "unsupported format version: 2"},
      {"precision", {{"fenwix.footer_offset", f}}, patched(good_sec, 12, {3}), header,
       "invalid argument: invalid precision byte: 3 (valid: 0=F32, 1=F16, 2=I8; 3 reserved)"},
      {"metric", {{"fenwix.footer_offset", f}}, patched(good_sec, 13, {4}), header,
       "invalid argument: invalid distance metric byte: 4 (valid: 0=Cosine, 1=Euclidean, "
       "2=DotProduct, 3=NormalizedCosine)"},
      {"centroid 16 bytes", {{"fenwix.footer_offset", f}}, patched(good_sec, 32, le64(16)), centroid,
       "centroid length mismatch: expected dim=4, got 16 bytes"},
      {"centroid past the end", {{"fenwix.footer_offset", f}}, patched(good_sec, 32, le64(1u << 30)),
       centroid, not_fenwix},
      {"centroid length overflow", {{"fenwix.footer_offset", f}},
       patched(good_sec, 32, le64(UINT64_MAX)), centroid, not_fenwix},
      {"index past the end", {{"fenwix.footer_offset", f}}, patched(good_sec, 48, le64(1u << 30)),
       index, not_fenwix},
      {"index offset overflow", {{"fenwix.footer_offset", f}},
       patched(good_sec, 40, le64(UINT64_MAX - 2)), index, not_fenwix},
      {"index dim differs from header", {{"fenwix.footer_offset", f}},
       patched(patched(good_sec, 8, {5, 0, 0, 0}), 32, le64(24)), index,
       "vector dimension mismatch: expected 5, got 4"},
      {"fewer nodes than rows", {{"fenwix.footer_offset", f}},
       x.hnsw_section(x.f, Vectors(x.v.begin(), x.v.end() - 1), kRows - 1), checked,
       "positional invariant violated: parquet rows 20 != HNSW nodes 19"},
      {"record count differs", {{"fenwix.footer_offset", f}}, patched(good_sec, 16, le64(21)),
       checked, "positional invariant violated: parquet rows 20 != HNSW nodes 21"},
      {"no fts key", {{"fenwix.footer_offset", f}}, good_sec, fts, "ok"},
      {"fts offset abc", {{"fenwix.fts_offset", "abc"}}, with_fts(fts_ok), fts,
       "FTS error: invalid FTS section offset 'abc': invalid digit found in string"},
      {"fts offset empty", {{"fenwix.fts_offset", ""}}, with_fts(fts_ok), fts,
       "FTS error: invalid FTS section offset '': cannot parse integer from empty string"},
      {"fts offset -5", {{"fenwix.fts_offset", "-5"}}, with_fts(fts_ok), fts,
       "FTS error: invalid FTS section offset '-5': invalid digit found in string"},
      {"fts offset overflow", {{"fenwix.fts_offset", nines}}, with_fts(fts_ok), fts,
       "FTS error: invalid FTS section offset '" + nines +
           "': number too large to fit in target type"},
      {"fts header out of bounds", {{"fenwix.fts_offset", "AT_END_MINUS_10"}}, with_fts(fts_ok), fts,
       "FTS error: FNWX_FTS header out of bounds"},
      {"fts offset near 2^64", {{"fenwix.fts_offset", std::to_string(UINT64_MAX - 3)}},
       with_fts(fts_ok), fts, "FTS error: FNWX_FTS header out of bounds"},
      {"fts magic", {{"fenwix.fts_offset", fts_at}}, with_fts(fts_bad_magic), fts,
       "FTS error: bad FNWX_FTS magic: [0, 1, 2, 3]"},
      {"fts blob out of bounds", {{"fenwix.fts_offset", fts_at}}, with_fts(fts_long), fts,
       "FTS error: FNWX_FTS blob out of bounds"},
      {"fts blob length overflow", {{"fenwix.fts_offset", fts_at}}, with_fts(fts_huge), fts,
       "FTS error: FNWX_FTS blob out of bounds"},
      {"fts ok", {{"fenwix.fts_offset", fts_at}}, with_fts(fts_ok), fts, "ok"},
  };
  for (const auto& c : cases) {
    auto pairs = c.pairs;
    parquet::Bytes file = x.file(pairs, c.mid);
    if (!pairs.empty() && pairs[0].second == "AT_END_MINUS_10") {
      // The offset's own digits change the footer length: settle it.
      for (int i = 0; i < 3; ++i) {
        pairs[0].second = std::to_string(file->size() - 10);
        file = x.file(pairs, c.mid);
      }
      ASSERT_EQ(parquet::read_parquet_kv(file, "fenwix.fts_offset").value(),
                std::optional<std::string>(std::to_string(file->size() - 10)));
    }
    VectorFileReader r(file, "emb", kDim);
    EXPECT_EQ(c.op(r), c.want) << c.name;
  }
}

TEST(DataFileReader, KindSelectsTheDecoder) {
  Fixture x;
  const std::string f = std::to_string(x.f);
  auto ivf = x.ivf_section(x.f);
  // Kind 7: its lowest bit is 1, so it loads as IVF-PQ.
  auto file = x.file({{"fenwix.footer_offset", f}}, patched(ivf, 6, {7, 0}));
  VectorFileReader r(file, "emb", kDim);
  auto idx = r.load_column_index("emb");
  ASSERT_TRUE(idx) << idx.error().to_string();
  EXPECT_TRUE(std::holds_alternative<index::IvfPqIndex>(*idx));
  EXPECT_TRUE(r.load_index_checked());
  EXPECT_FALSE(r.load_column_hnsw("emb"));  // the HNSW decoder refuses it
  // An F16 section's graph comes with its half-precision copy.
  x.p.precision = core::Precision::F16;
  auto f16 = x.file({{"fenwix.footer_offset", std::to_string(parquet_head(x.p, *x.batch, x.v))}},
                    x.hnsw_section(parquet_head(x.p, *x.batch, x.v), x.v, kRows));
  auto g = VectorFileReader(f16, "emb", kDim).load_hnsw();
  ASSERT_TRUE(g) << g.error().to_string();
  EXPECT_TRUE(g->f16_vecs.has_value());
}

TEST(DataFileReader, SectionsResolveByColumnName) {
  Fixture x;
  const auto sec = x.hnsw_section(x.f, x.v, kRows);
  auto file = x.file({{"fenwix.footer_offset", std::to_string(x.f)},
                      {"fenwix.b.footer_offset", std::to_string(x.f)}},
                     sec);
  VectorFileReader r(file, "emb", kDim);
  EXPECT_EQ(r.column_footer_offset("emb").value(), x.f);
  EXPECT_EQ(r.column_footer_offset("b").value(), x.f);
  EXPECT_FALSE(r.has_column_footer_offset("emb"));
  EXPECT_TRUE(r.has_column_footer_offset("b"));
  // Another column never borrows the primary column's index.
  auto zzz = r.column_footer_offset("zzz");
  ASSERT_FALSE(zzz);
  EXPECT_EQ(zzz.error().to_string(),
            "invalid argument: data file has no index section for vector column 'zzz' (its primary "
            "column is 'emb')");
  EXPECT_FALSE(r.load_column_index("zzz"));
  EXPECT_FALSE(VectorFileReader(parquet::bytes_from_vector({1, 2}), "emb", 4).has_column_footer_offset("b"));
}

TEST(DataFileReader, FooterKeysReadFromAFetchedTail) {
  // Search fetches only the tail of a stored file: the footer metadata, its
  // length and the magic are enough for the key-value lookups.
  Fixture x;
  auto file = x.good();
  const std::uint64_t g = tail(file);
  auto tail_bytes = arrow::SliceBuffer(file, static_cast<int64_t>(g), file->size() - static_cast<int64_t>(g));
  EXPECT_EQ(parse_parquet_tail(parquet::as_span(tail_bytes)).value(), 0u);
  EXPECT_EQ(parquet::read_parquet_kv(tail_bytes, "fenwix.footer_offset").value(),
            std::optional<std::string>(std::to_string(x.f)));
  EXPECT_EQ(parquet::parquet_num_rows(tail_bytes).value(), kRows);
}

TEST(DataFileReader, CallerDimensionGuardsTheCentroid) {
  Fixture x;
  common::log::CaptureSink logs;
  auto c = VectorFileReader(x.good(), "emb", 8).read_centroid();
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().to_string(), "centroid length mismatch: expected dim=8, got 20 bytes");
  EXPECT_TRUE(logs.contains(common::log::Level::Error, "caller expects 8"));
  EXPECT_TRUE(VectorFileReader(x.good(), "emb", 0).read_centroid());
}

}  // namespace
}  // namespace fenwix::file
