#include "fenwix/file/writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "common/log.h"
#include "file_fixtures.h"
#include "fenwix/file/layout.h"
#include "fenwix/file/reader.h"
#include "fenwix/parquet/reader.h"
#include "fenwix/vec/distance.h"

namespace fenwix::file {
namespace {

using namespace testing;
using index::HardwareBackend;

TEST(AutoIndexRule, ThresholdsAndSettings) {
  const index_build::Hnsw hnsw_default{16, 150, 1000000};
  struct Case {
    std::uint64_t n;
    HardwareBackend backend;
    std::size_t threads;
    bool ivf;
  };
  const Case cases[] = {
      {4999, HardwareBackend::NvidiaCuda, 64, false}, {5000, HardwareBackend::CpuSimd, 9, true},
      {5000, HardwareBackend::CpuSimd, 8, false},     {5000, HardwareBackend::AmdRocm, 1, true},
      {100, HardwareBackend::CpuSimd, 64, false},
  };
  for (const auto& c : cases) {
    auto r = resolve_index_config(index_build::Auto{}, c.n, 32, c.backend, c.threads);
    if (c.ivf) {
      ASSERT_TRUE(std::holds_alternative<index_build::IvfPq>(r)) << c.n << " " << c.threads;
    } else {
      ASSERT_EQ(std::get<index_build::Hnsw>(r), hnsw_default) << c.n << " " << c.threads;
    }
  }
  // A chosen config is never replaced.
  IndexBuildConfig h = index_build::Hnsw{8, 40, 7};
  EXPECT_EQ(resolve_index_config(h, 100000, 32, HardwareBackend::NvidiaCuda, 64), h);

  struct Ivf {
    std::uint64_t n;
    std::uint32_t dim;
    std::uint64_t nlist, nprobe, pq_m;
  };
  const Ivf ivf[] = {{5000, 768, 70, 17, 96},     {2000000, 100, 1024, 256, 10},
                     {100, 7, 16, 4, 1},          {5000, 32, 70, 17, 4},
                     {1000000, 1536, 1000, 250, 96}, {300, 0, 17, 4, 4}};
  for (const auto& c : ivf) {
    auto cfg = auto_ivf_pq_config(c.n, c.dim);
    EXPECT_EQ(cfg.nlist, c.nlist) << c.n;
    EXPECT_EQ(cfg.nprobe, c.nprobe) << c.n;
    EXPECT_EQ(cfg.pq_m, c.pq_m) << c.dim;
    EXPECT_EQ(cfg.pq_k, 256u);
    EXPECT_EQ(cfg.max_iter, 25u);
    EXPECT_FALSE(cfg.residual);
  }
}

TEST(PreNormalisation, CopiesAndMetrics) {
  EXPECT_EQ(normalized_copy(std::vector<float>{3, 4}), (std::vector<float>{0.6f, 0.8f}));
  EXPECT_EQ(normalized_copy(std::vector<float>{0, 0}), (std::vector<float>{0, 0}));
  EXPECT_EQ(normalized_copy(std::vector<float>{1e-7f, 0}), (std::vector<float>{1e-7f, 0}));

  auto p = policy("emb", 2);
  p.pre_normalize = true;
  Vectors v = {{3, 4}, {0, 0}, {-4, 3}};
  auto batch = ids_and_texts(3);
  VectorFileWriter w;
  w.index = index_build::Hnsw{};
  VectorColumn col{&p, &v};
  auto file = write_multi(w, *batch, {&col, 1});
  ASSERT_TRUE(file) << file.error().to_string();
  VectorFileReader r(*file, "emb", 2);
  EXPECT_EQ(r.section_header()->metric, 0);  // the column's metric: Cosine
  auto g = r.load_hnsw();
  ASSERT_TRUE(g) << g.error().to_string();
  EXPECT_EQ(g->metric, core::Metric::NormalizedCosine);
  EXPECT_EQ(g->vector(0)[0], 0.6f);
  EXPECT_EQ(g->vector(1)[1], 0.0f);
  // The Parquet part keeps the vectors as given.
  auto stored = r.read_vectors();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->vectors.to_vectors(), v);
  // Centroid of the normalised copies.
  auto c = r.read_centroid();
  ASSERT_TRUE(c);
  EXPECT_NEAR(c->values[0], (0.6f + 0.0f - 0.8f) / 3, 1e-6);
  EXPECT_EQ(c->metric, 0);
}

TEST(WriteMulti, RefusalsAndParameterOverrides) {
  VectorFileWriter w;
  auto batch = ids_and_texts(4);
  auto r = write_multi(w, *batch, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(),
            "invalid argument: write_multi requires at least one vector column");

  auto a = policy("a", 4), b = policy("b", 3);
  Vectors va = random_vectors(4, 4), vb = random_vectors(3, 3);
  VectorColumn cols[] = {{&a, &va}, {&b, &vb}};
  r = write_multi(w, *batch, cols);  // b has one vector too few
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "vector dimension mismatch: expected 4, got 3");

  // The policy's HNSW settings win over the config's.
  a.hnsw_m = 32;
  w.index = index_build::Hnsw{16, 150, 1000000};
  r = write_multi(w, *batch, {cols, 1});
  ASSERT_TRUE(r);
  auto g = VectorFileReader(*r, "a", 4).load_hnsw();
  ASSERT_TRUE(g);
  EXPECT_EQ(g->m, 32u);
  EXPECT_EQ(g->ef_construction, 150u);

  a.hnsw_m = 1;  // the builder needs m >= 2: an error, not a crash
  r = write_multi(w, *batch, {cols, 1});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(CoreError::Kind::InvalidArgument));
}

// The data file is an encoding of the batch with the given offset pairs,
// split at its footer start around the file's sections, byte for byte.
void expect_spliced_encoding(const parquet::Bytes& file, const core::VectorStoragePolicy& p,
                             const arrow::RecordBatch& batch, const Vectors& v,
                             const parquet::KeyValuePairs& pairs, std::uint64_t f,
                             std::uint64_t middle) {
  auto q = parquet::write_vector_parquet(p, batch, v, pairs).value().bytes;
  ASSERT_EQ(static_cast<std::uint64_t>(file->size()), static_cast<std::uint64_t>(q->size()) + middle);
  EXPECT_EQ(std::memcmp(file->data(), q->data(), f), 0);
  EXPECT_EQ(std::memcmp(file->data() + f + middle, q->data() + f, q->size() - f), 0);
}

TEST(WriteMulti, TwoColumnsAndKeyOrder) {
  auto a = policy("a", 4, core::Precision::F16), b = policy("b", 6, core::Precision::F32,
                                                           core::Metric::Euclidean);
  const std::size_t n = 30;
  Vectors va = random_vectors(n, 4, 1), vb = random_vectors(n, 6, 2);
  auto batch = ids_and_texts(static_cast<int>(n));
  VectorFileWriter w;
  w.index = index_build::Hnsw{};
  w.fts_blob = parquet::bytes_from_vector({'F', 'F', 'T', 'S', 9, 9});
  VectorColumn cols[] = {{&a, &va}, {&b, &vb}};
  auto file = write_multi(w, *batch, cols);
  ASSERT_TRUE(file) << file.error().to_string();

  const std::uint64_t f = parquet_head(a, *batch, va);
  VectorFileReader r(*file, "a", 4);
  EXPECT_EQ(r.footer_offset().value(), f);
  EXPECT_EQ(r.column_footer_offset("a").value(), f);
  const auto ha = r.section_header().value();
  const std::uint64_t la = 64 + ha.centroid_len + ha.index_len + 24;
  EXPECT_EQ(r.column_footer_offset("b").value(), f + la);
  EXPECT_FALSE(r.has_column_footer_offset("a"));
  EXPECT_TRUE(r.has_column_footer_offset("b"));
  const auto hb = r.column_section_header("b").value();
  EXPECT_EQ(hb.dim, 6u);
  EXPECT_EQ(hb.metric, 1);
  EXPECT_EQ(hb.record_count, n);
  const std::uint64_t lb = 64 + hb.centroid_len + hb.index_len + 24;
  EXPECT_EQ(parquet::read_parquet_kv(*file, "fenwix.fts_offset").value(),
            std::optional<std::string>(std::to_string(f + la + lb)));
  auto blob = r.read_fts_blob();
  ASSERT_TRUE(blob && *blob);
  EXPECT_EQ((**blob)->ToString(), std::string("FFTS\x09\x09"));
  // The shared bytes are sliced, not copied.
  EXPECT_EQ((**blob)->data(), (*file)->data() + f + la + lb + 16);
  auto idx_b = r.load_column_index("b");
  ASSERT_TRUE(idx_b);
  EXPECT_EQ(index_entry_count(*idx_b), n);
  EXPECT_TRUE(r.load_index_checked());

  auto md = parquet::read_parquet_metadata(*file).value();
  auto kv = md->key_value_metadata();
  std::vector<std::string> keys;
  for (int64_t i = 6; i < kv->size(); ++i) keys.push_back(kv->key(i));
  EXPECT_EQ(keys, (std::vector<std::string>{"fenwix.footer_offset", "fenwix.b.footer_offset",
                                            "fenwix.fts_offset", "ARROW:schema"}));
  expect_spliced_encoding(*file, a, *batch, va,
                          {{"fenwix.footer_offset", std::to_string(f)},
                           {"fenwix.b.footer_offset", std::to_string(f + la)},
                           {"fenwix.fts_offset", std::to_string(f + la + lb)}},
                          f, la + lb + 16 + 6);
}

FtsBuildResult failing_builder(const FtsSettings&, const arrow::RecordBatch&) {
  return core::fail(CoreError::fts("tokenizer exploded"));
}
FtsBuildResult no_blob_builder(const FtsSettings&, const arrow::RecordBatch&) {
  return std::optional<parquet::Bytes>();
}
FtsBuildResult blob_builder(const FtsSettings& s, const arrow::RecordBatch& b) {
  std::string text = "FFTS" + s.tokenizer + std::to_string(b.num_rows());
  return std::optional<parquet::Bytes>(
      parquet::bytes_from_vector(std::vector<std::uint8_t>(text.begin(), text.end())));
}

TEST(WriteMulti, FullTextBuilderOutcomes) {
  auto p = policy("emb", 4);
  Vectors v = random_vectors(5, 4);
  auto batch = ids_and_texts(5);
  VectorColumn col{&p, &v};
  VectorFileWriter w;
  w.index = index_build::Hnsw{};
  w.fts = FtsSettings{true, {"text"}, "simple"};

  struct Case {
    FtsIndexBuilder builder;
    std::optional<std::string> blob;
    bool warns;
  };
  const Case cases[] = {{nullptr, std::nullopt, true},
                        {failing_builder, std::nullopt, true},
                        {no_blob_builder, std::nullopt, false},
                        {blob_builder, "FFTSsimple5", false}};
  for (const auto& c : cases) {
    set_fts_index_builder(c.builder);
    common::log::CaptureSink logs;
    auto file = write_multi(w, *batch, {&col, 1});
    ASSERT_TRUE(file) << file.error().to_string();
    VectorFileReader r(*file, "emb", 4);
    auto blob = r.read_fts_blob();
    ASSERT_TRUE(blob);
    if (c.blob) {
      ASSERT_TRUE(*blob);
      EXPECT_EQ((**blob)->ToString(), *c.blob);
    } else {
      EXPECT_FALSE(*blob);
      EXPECT_EQ(parquet::read_parquet_kv(*file, "fenwix.fts_offset").value(), std::nullopt);
    }
    EXPECT_EQ(logs.contains(common::log::Level::Warn, "full-text index not built"), c.warns);
    EXPECT_TRUE(r.load_index_checked());
  }
  set_fts_index_builder(nullptr);
  // A blob handed in wins: the builder is not consulted.
  set_fts_index_builder(failing_builder);
  w.fts_blob = parquet::bytes_from_vector({});
  auto file = write_multi(w, *batch, {&col, 1});
  ASSERT_TRUE(file);
  auto blob = VectorFileReader(*file, "emb", 4).read_fts_blob();
  ASSERT_TRUE(blob && *blob);
  EXPECT_EQ((**blob)->size(), 0);
  set_fts_index_builder(nullptr);
}

TEST(WriteMulti, IvfPqSectionsTrainedOrShared) {
  auto p = policy("emb", 8, core::Precision::F16);
  p.pre_normalize = true;  // training still receives Cosine
  const std::size_t n = 400;
  Vectors v = random_vectors(n, 8);
  auto batch = ids_and_texts(static_cast<int>(n));
  core::IvfPqConfig cfg;
  cfg.nlist = 8;
  cfg.nprobe = 2;
  cfg.pq_m = 4;
  cfg.pq_k = 16;
  cfg.max_iter = 5;
  VectorFileWriter w;
  w.index = index_build::IvfPq{cfg};
  VectorColumn col{&p, &v};
  auto file = write_multi(w, *batch, {&col, 1});
  ASSERT_TRUE(file) << file.error().to_string();
  VectorFileReader r(*file, "emb", 8);
  EXPECT_EQ(r.section_header()->kind, kKindIvfPq);
  auto idx = r.load_column_index("emb");
  ASSERT_TRUE(idx) << idx.error().to_string();
  const auto& ivf = std::get<index::IvfPqIndex>(*idx);
  EXPECT_EQ(ivf.metric, core::Metric::Cosine);
  EXPECT_EQ(index_entry_count(*idx), n);
  EXPECT_TRUE(r.load_index_checked());
  // The HNSW decoder refuses an IVF-PQ blob.
  EXPECT_FALSE(r.load_hnsw());

  // With a shared codebook nothing is trained and the lists hold every row.
  auto codebook = index::train_ivf_pq(v, core::Metric::Euclidean, cfg);
  ASSERT_TRUE(codebook);
  w.ivf_codebook = std::make_shared<const index::IvfPqCodebook>(std::move(*codebook));
  auto p2 = policy("emb", 8, core::Precision::F32, core::Metric::Euclidean);
  VectorColumn col2{&p2, &v};
  file = write_multi(w, *batch, {&col2, 1});
  ASSERT_TRUE(file);
  idx = VectorFileReader(*file, "emb", 8).load_column_index("emb");
  ASSERT_TRUE(idx);
  EXPECT_EQ(std::get<index::IvfPqIndex>(*idx).coarse_centroids, w.ivf_codebook->coarse_centroids);
}

TEST(OtherWriters, ParquetOnlyAndPrebuiltGraph) {
  auto p = policy("emb", 4);
  Vectors v = random_vectors(50, 4);
  auto batch = ids_and_texts(50);
  VectorFileWriter w;
  w.policy = p;
  auto only = write_parquet_only(w, *batch, v);
  ASSERT_TRUE(only);
  auto first = parquet::write_vector_parquet(p, *batch, v, {}).value();
  EXPECT_TRUE(only->bytes->Equals(*first.bytes));
  EXPECT_EQ(parquet::read_parquet_kv(only->bytes, "fenwix.footer_offset").value(), std::nullopt);
  VectorFileReader plain(only->bytes, "emb", 4);
  auto fo = plain.footer_offset();
  ASSERT_FALSE(fo);
  EXPECT_TRUE(fo.error().is(CoreError::Kind::FooterMagicMismatch) ||
              fo.error().is(CoreError::Kind::NotFenwixFile));
  EXPECT_FALSE(plain.read_fts_blob().value());

  index::HnswBuildInput in;
  for (std::uint64_t i = 0; i < v.size(); ++i) in.items.emplace_back(i, v[i]);
  in.dim = 4;
  in.metric = core::Metric::Cosine;
  auto graph = index::hnsw_build(std::move(in));
  auto file = write_with_prebuilt_hnsw(w, *batch, v, graph);
  ASSERT_TRUE(file) << file.error().to_string();
  VectorFileReader r(*file, "emb", 4);
  const std::uint64_t f = tail(first.bytes);
  EXPECT_EQ(r.footer_offset().value(), f);
  EXPECT_TRUE(r.load_index_checked());
  const auto h = r.section_header().value();
  expect_spliced_encoding(*file, p, *batch, v, {{"fenwix.footer_offset", std::to_string(f)}}, f,
                          64 + h.centroid_len + h.index_len + 24);
  EXPECT_FALSE(r.read_fts_blob().value());
  // A blob handed in becomes the full-text section after the index section.
  w.fts_blob = parquet::bytes_from_vector({'F', 'F', 'T', 'S', 7});
  auto with_blob = write_with_prebuilt_hnsw(w, *batch, v, graph);
  ASSERT_TRUE(with_blob) << with_blob.error().to_string();
  VectorFileReader rb(*with_blob, "emb", 4);
  EXPECT_TRUE(rb.load_index_checked());
  auto blob = rb.read_fts_blob();
  ASSERT_TRUE(blob && *blob);
  EXPECT_EQ((**blob)->ToString(), std::string("FFTS\x07"));
  // The column written from the graph's own vectors: the same bytes (f16 and
  // f32 columns); a pre-normalised column's graph holds other values.
  for (const auto precision : {core::Precision::F16, core::Precision::F32}) {
    VectorFileWriter wp = w;
    wp.policy.precision = precision;
    auto per_row = write_with_prebuilt_hnsw(wp, *batch, v, graph);
    auto from_graph = write_with_prebuilt_hnsw(wp, *batch, graph);
    ASSERT_TRUE(per_row && from_graph) << from_graph.error().to_string();
    EXPECT_TRUE((*per_row)->Equals(**from_graph));
  }
  {
    VectorFileWriter wn = w;
    wn.policy.pre_normalize = true;
    EXPECT_FALSE(write_with_prebuilt_hnsw(wn, *batch, graph));
  }
  w.fts_blob.reset();

  // A graph over other rows is refused rather than breaking the invariant.
  auto small = ids_and_texts(49);
  Vectors v49(v.begin(), v.end() - 1);
  auto bad = write_with_prebuilt_hnsw(w, *small, v49, graph);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(), "positional invariant violated: parquet rows 49 != HNSW nodes 50");
}

// The streamed write hands on exactly the bytes the buffered one returns
// (f16 and f32 columns, vectors per row or from the graph, with and without a
// full-text blob), over a graph whose vectors pass the encoder's piece size;
// its footer is the file's last bytes. A sink that fails ends the write with
// the sink's error.
TEST(OtherWriters, StreamedPrebuiltGraphWriteGivesTheSameBytes) {
  constexpr std::uint32_t dim = 160;
  const Vectors v = random_vectors(2000, dim);
  auto batch = ids_and_texts(2000);
  index::HnswBuildInput in;
  for (std::uint64_t i = 0; i < v.size(); ++i) in.items.emplace_back(i, v[i]);
  in.dim = dim;
  in.metric = core::Metric::Cosine;
  in.m = 8;
  in.ef_construction = 20;
  const auto graph = index::hnsw_build(std::move(in));
  ASSERT_GT(graph.flat_vecs.size() * 4, std::size_t{1} << 20);
  for (const auto precision : {core::Precision::F16, core::Precision::F32})
    for (const bool blob : {false, true})
      for (const bool from_graph : {false, true}) {
        SCOPED_TRACE(fmt::format("precision {} blob {} from_graph {}", static_cast<int>(precision), blob,
                                 from_graph));
        VectorFileWriter w;
        w.policy = policy("emb", dim);
        w.policy.precision = precision;
        if (blob) w.fts_blob = parquet::bytes_from_vector({'F', 'F', 'T', 'S', 7});
        auto whole = from_graph ? write_with_prebuilt_hnsw(w, *batch, graph)
                                : write_with_prebuilt_hnsw(w, *batch, v, graph);
        ASSERT_TRUE(whole) << whole.error().to_string();
        std::vector<std::uint8_t> got;
        std::size_t pieces = 0;
        const ByteSink sink = [&](std::span<const std::uint8_t> b) {
          got.insert(got.end(), b.begin(), b.end());
          ++pieces;
          return Status{};
        };
        auto streamed = from_graph ? write_with_prebuilt_hnsw_to(w, *batch, graph, sink)
                                   : write_with_prebuilt_hnsw_to(w, *batch, v, graph, sink);
        ASSERT_TRUE(streamed) << streamed.error().to_string();
        const auto want = parquet::as_span(*whole);
        ASSERT_EQ(got.size(), want.size());
        EXPECT_TRUE(std::equal(got.begin(), got.end(), want.begin()));
        EXPECT_GT(pieces, 3u);
        EXPECT_EQ(streamed->size, want.size());
        EXPECT_EQ(streamed->section_offset, VectorFileReader(*whole, "emb", dim).footer_offset().value());
        ASSERT_LE(streamed->footer.size(), want.size());
        EXPECT_TRUE(std::equal(streamed->footer.begin(), streamed->footer.end(),
                               want.end() - static_cast<std::ptrdiff_t>(streamed->footer.size())));
        EXPECT_EQ(parse_parquet_tail(streamed->footer).value(), 0u);
      }
  // A graph holding its vectors in half precision writes the file of the
  // graph holding the values they decode to (f16 and f32 columns), buffered
  // and streamed.
  index::HnswIndex half = graph;
  half.half_vecs.resize(graph.flat_vecs.size());
  for (std::size_t i = 0; i < half.half_vecs.size(); ++i) half.half_vecs[i] = vec::f32_to_f16(graph.flat_vecs[i]);
  std::vector<float>().swap(half.flat_vecs);
  ASSERT_TRUE(half.half_stored());
  index::HnswIndex decoded = half;
  decoded.flat_vecs.resize(half.half_vecs.size());
  for (std::size_t i = 0; i < half.half_vecs.size(); ++i) decoded.flat_vecs[i] = vec::f16_to_f32(half.half_vecs[i]);
  std::vector<std::uint16_t>().swap(decoded.half_vecs);
  for (const auto precision : {core::Precision::F16, core::Precision::F32}) {
    SCOPED_TRACE(fmt::format("half graph, precision {}", static_cast<int>(precision)));
    VectorFileWriter w;
    w.policy = policy("emb", dim);
    w.policy.precision = precision;
    auto want = write_with_prebuilt_hnsw(w, *batch, decoded);
    auto got = write_with_prebuilt_hnsw(w, *batch, half);
    ASSERT_TRUE(want && got) << got.error().to_string();
    EXPECT_TRUE((*want)->Equals(**got));
    std::vector<std::uint8_t> streamed;
    ASSERT_TRUE(write_with_prebuilt_hnsw_to(w, *batch, half, [&](std::span<const std::uint8_t> b) {
      streamed.insert(streamed.end(), b.begin(), b.end());
      return Status{};
    }));
    const auto w_span = parquet::as_span(*want);
    EXPECT_TRUE(streamed.size() == w_span.size() && std::equal(streamed.begin(), streamed.end(), w_span.begin()));
  }

  // A file begun before its graph is finished: everything up to the links
  // is out before the graph is waited for, the header is patched, and the
  // bytes are the finished graph's file (f16 and f32 graph storage).
  for (const index::HnswIndex* g : {static_cast<const index::HnswIndex*>(&half), &graph}) {
    SCOPED_TRACE(g == &half ? "graph to come, half" : "graph to come, f32");
    VectorFileWriter w;
    w.policy = policy("emb", dim);
    w.policy.precision = core::Precision::F16;
    auto want = write_with_prebuilt_hnsw(w, *batch, *g);
    ASSERT_TRUE(want) << want.error().to_string();
    const auto w_span = parquet::as_span(*want);
    const std::uint64_t section = VectorFileReader(*want, "emb", dim).footer_offset().value();
    GraphToCome to_come;
    to_come.head = index::hnsw_snapshot_head_of(*g);
    const index::HnswSnapshotHead& h = to_come.head;
    std::vector<std::uint8_t> got;
    std::size_t at_wait = 0;
    index::HnswIndex other = *g;
    other.m += 1;
    for (const index::HnswIndex* finished : {g, static_cast<const index::HnswIndex*>(&other)}) {
      got.clear();
      to_come.wait = [&] {
        at_wait = got.size();
        return finished;
      };
      const ByteSink sink = [&](std::span<const std::uint8_t> b) {
        got.insert(got.end(), b.begin(), b.end());
        return Status{};
      };
      const BytePatch patch = [&](std::uint64_t o, std::span<const std::uint8_t> b) -> Status {
        if (o > got.size() || b.size() > got.size() - o) return core::fail(CoreError::invalid_argument("past the end"));
        std::copy(b.begin(), b.end(), got.begin() + static_cast<std::ptrdiff_t>(o));
        return {};
      };
      auto r = write_with_graph_to_come_to(w, *batch, to_come, sink, patch);
      ASSERT_TRUE(r) << r.error().to_string();
      if (finished == &other) {
        EXPECT_FALSE(r->has_value()) << "a graph other than the one begun gives no file";
        continue;
      }
      ASSERT_TRUE(r->has_value());
      EXPECT_EQ(at_wait, section + kSectionHeaderLen + 4 * dim + 4 + index::hnsw_snapshot_head_size(h));
      ASSERT_EQ(got.size(), w_span.size());
      EXPECT_TRUE(std::equal(got.begin(), got.end(), w_span.begin()));
      EXPECT_EQ((*r)->size, w_span.size());
      EXPECT_EQ((*r)->section_offset, section);
    }
  }

  // The sink's error ends the write, in the Parquet pages and in the graph.
  VectorFileWriter w;
  w.policy = policy("emb", dim);
  const std::uint64_t section =
      VectorFileReader(write_with_prebuilt_hnsw(w, *batch, graph).value(), "emb", dim).footer_offset().value();
  for (const std::uint64_t fail_at : {std::uint64_t{100}, section + 1000}) {
    std::uint64_t passed = 0;
    const ByteSink failing = [&](std::span<const std::uint8_t> b) -> Status {
      passed += b.size();
      if (passed > fail_at) return core::fail(CoreError::io_errno(ENOSPC));
      return {};
    };
    auto r = write_with_prebuilt_hnsw_to(w, *batch, graph, failing);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), CoreError::io_errno(ENOSPC).to_string());
  }
}

}  // namespace
}  // namespace fenwix::file
