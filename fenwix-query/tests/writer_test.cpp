// The table writer against the file-system catalog on a local directory.
#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <arrow/api.h>
#include <gtest/gtest.h>

#include "common/base64.h"
#include "common/log.h"
#include "fenwix/catalog/hadoop_catalog.h"
#include "fenwix/catalog/statistics_file.h"
#include "fenwix/file/reader.h"
#include "fenwix/fts/fts.h"
#include "fenwix/query/text/bloom.h"
#include "fenwix/query/text/bm25.h"
#include "fenwix/query/writer/table_writer.h"
#include "fenwix/query/writer/working_memory.h"
#include "fenwix/store/local_store.h"

namespace fenwix::query {
namespace {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "fenwix-writer-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

std::shared_ptr<arrow::RecordBatch> text_batch(const std::vector<std::optional<std::string>>& texts,
                                               std::int64_t first_id = 0) {
  arrow::StringBuilder t;
  arrow::Int64Builder ids;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    EXPECT_TRUE((texts[i] ? t.Append(*texts[i]) : t.AppendNull()).ok());
    EXPECT_TRUE(ids.Append(first_id + static_cast<std::int64_t>(i)).ok());
  }
  std::shared_ptr<arrow::Array> a, b;
  EXPECT_TRUE(t.Finish(&a).ok());
  EXPECT_TRUE(ids.Finish(&b).ok());
  auto schema = arrow::schema({arrow::field("chunk_text", arrow::utf8()), arrow::field("id", arrow::int64())});
  return arrow::RecordBatch::Make(schema, a->length(), {a, b});
}

std::shared_ptr<arrow::RecordBatch> rows_batch(std::size_t n, std::int64_t first_id = 0) {
  std::vector<std::optional<std::string>> texts;
  for (std::size_t i = 0; i < n; ++i) texts.push_back("row number " + std::to_string(first_id + i));
  return text_batch(texts, first_id);
}

Vectors random_vectors(std::size_t n, std::uint32_t dim, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> d(0.0f, 1.0f);
  Vectors v(n, std::vector<float>(dim));
  for (auto& x : v)
    for (auto& y : x) y = d(rng);
  return v;
}

// The statistics object of the test table, relative to the store root.
constexpr std::string_view kStats = "default/table/metadata/fenwix_bm25_stats.bin";

class WriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = std::make_shared<store::LocalStore>(dir_.path());
    catalog_ = catalog::HadoopCatalog::open(store_, dir_.path());
  }

  Result<TableWriter> open(core::VectorStoragePolicy policy, std::uint8_t format = 2) {
    return TableWriter::new_(std::move(policy), ident_, catalog_, store_, format);
  }
  static core::VectorStoragePolicy policy(std::uint32_t dim = 8) {
    return core::VectorStoragePolicy::new_("embedding", dim, Metric::Cosine);
  }
  std::string read_file(const std::string& rel) {
    std::ifstream in(fs::path(dir_.path()) / rel, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  void write_file(const std::string& rel, const std::string& text) {
    std::ofstream out(fs::path(dir_.path()) / rel, std::ios::binary | std::ios::trunc);
    out << text;
  }

  TempDir dir_;
  std::shared_ptr<store::LocalStore> store_;
  std::shared_ptr<catalog::HadoopCatalog> catalog_;
  catalog::TableIdent ident_{"default", "table"};
  runtime::Runtime rt_;
};

TEST_F(WriterTest, OpensCreatesCommitsAndKeepsHistory) {
  auto w = open(policy());
  ASSERT_TRUE(w.has_value()) << w.error().to_string();
  EXPECT_FALSE(w->base_snapshot_id().has_value());
  EXPECT_EQ(w->writer_id().size(), 32u);
  EXPECT_EQ(w->writer_id()[12], '4');  // version nibble
  ASSERT_TRUE(w->write_batch(rt_, *rows_batch(20), random_vectors(20, 8, 1)));
  ASSERT_TRUE(w->write_batch(rt_, *rows_batch(30, 20), random_vectors(30, 8, 2)));
  ASSERT_EQ(w->staged().size(), 2u);
  const std::string prefix = "data/part-" + w->writer_id() + "-";
  EXPECT_EQ(w->staged()[0].file_path, prefix + "00000.parquet");
  EXPECT_EQ(w->staged()[1].file_path, prefix + "00001.parquet");
  EXPECT_EQ(w->staged()[1].record_count, 30u);
  ASSERT_TRUE(w->staged()[0].column_stats.has_value());
  auto first = TableWriter::commit(std::move(*w));
  ASSERT_TRUE(first.has_value()) << first.error().to_string();

  auto w2 = open(policy());
  ASSERT_TRUE(w2.has_value());
  EXPECT_EQ(w2->base_snapshot_id(), *first);
  EXPECT_NE(w2->writer_id(), prefix.substr(10, 32));
  EXPECT_EQ(w2->staged().size(), 0u);
  ASSERT_TRUE(w2->write_batch(rt_, *rows_batch(5, 50), random_vectors(5, 8, 3)));
  EXPECT_TRUE(w2->staged()[0].file_path.ends_with("-00000.parquet"));
  auto second = TableWriter::commit(std::move(*w2));
  ASSERT_TRUE(second.has_value()) << second.error().to_string();

  auto snaps = catalog_->list_snapshots(ident_);
  ASSERT_TRUE(snaps.has_value());
  ASSERT_EQ(snaps->size(), 2u);
  EXPECT_EQ((*snaps)[1].parent_snapshot_id, *first);
  auto files = catalog_->list_files(ident_, std::nullopt);
  ASSERT_TRUE(files.has_value());
  ASSERT_EQ(files->size(), 3u);
  std::uint64_t rows = 0;
  for (const auto& f : *files) rows += f.record_count;
  EXPECT_EQ(rows, 55u);

  // The committed schema: the batch columns by position, then the vector column.
  auto table = catalog_->load_table(ident_);
  ASSERT_TRUE(table.has_value());
  ASSERT_EQ(table->schema_fields.size(), 3u);
  EXPECT_EQ(table->schema_fields[0].name, "chunk_text");
  EXPECT_EQ(table->schema_fields[0].id, 1);
  EXPECT_EQ(table->schema_fields[2].name, "embedding");
  EXPECT_EQ(table->schema_fields[2].type, "fixed[16]");

  // Each staged entry locates its index: the graph loads and holds the rows.
  auto bytes = store_->get((*files)[2].file_path);
  ASSERT_TRUE(bytes.has_value());
  auto pb = parquet::bytes_from_vector({bytes->begin(), bytes->end()});
  file::VectorFileReader reader(pb, "embedding", 8);
  EXPECT_TRUE(reader.load_index_checked());
  auto hdr = reader.section_header();
  ASSERT_TRUE(hdr.has_value());
  EXPECT_EQ(*(*files)[2].hnsw_offset, *reader.footer_offset() + hdr->index_offset);
}

TEST_F(WriterTest, LoadFailuresOtherThanNoSuchTableAreReturnedNotRecreated) {
  {
    auto w = open(policy());
    ASSERT_TRUE(w.has_value());
    ASSERT_TRUE(w->write_batch(rt_, *rows_batch(4), random_vectors(4, 8, 1)));
    ASSERT_TRUE(TableWriter::commit(std::move(*w)).has_value());
  }
  const std::string meta = "default/table/metadata/";
  auto version = catalog_->read_current_version(ident_);
  ASSERT_TRUE(version.has_value());
  const std::string current = meta + "v" + std::to_string(*version) + ".metadata.json";
  const std::string good = read_file(current);

  struct Damage {
    const char* name;
    std::function<void()> apply, undo;
  };
  const std::vector<Damage> damages = {
      {"unparsable metadata file", [&] { write_file(current, "{ not json"); },
       [&] { write_file(current, good); }},
      {"missing metadata file", [&] { fs::remove(fs::path(dir_.path()) / current); },
       [&] { write_file(current, good); }},
      {"hint that cannot be read",
       [&] {
         fs::remove(fs::path(dir_.path()) / (meta + "version-hint.text"));
         fs::create_directory(fs::path(dir_.path()) / (meta + "version-hint.text"));
       },
       [&] {
         fs::remove(fs::path(dir_.path()) / (meta + "version-hint.text"));
         write_file(meta + "version-hint.text", std::to_string(*version));
       }},
  };
  for (const auto& d : damages) {
    d.apply();
    auto w = open(policy());
    EXPECT_FALSE(w.has_value()) << d.name;
    d.undo();
    // Nothing was created over the table: the same version is current and
    // the snapshot is still there.
    EXPECT_EQ(catalog_->read_current_version(ident_).value_or(0), *version) << d.name;
    auto files = catalog_->list_files(ident_, std::nullopt);
    ASSERT_TRUE(files.has_value()) << d.name;
    EXPECT_EQ(files->size(), 1u) << d.name;
  }

  // A hint without a valid number is recovered from the stored versions:
  // the writer opens the table with its history.
  write_file(meta + "version-hint.text", "not a number");
  auto w = open(policy());
  ASSERT_TRUE(w.has_value()) << w.error().to_string();
  EXPECT_TRUE(w->base_snapshot_id().has_value());
  ASSERT_TRUE(w->write_batch(rt_, *rows_batch(4, 4), random_vectors(4, 8, 2)));
  ASSERT_TRUE(TableWriter::commit(std::move(*w)).has_value());
  EXPECT_EQ(catalog_->list_files(ident_, std::nullopt)->size(), 2u);
}

TEST_F(WriterTest, EmbeddingValidationTable) {
  auto w = open(policy(768));
  ASSERT_TRUE(w.has_value());
  const auto batch = rows_batch(2);
  auto good = random_vectors(2, 768, 5);
  struct Case {
    const char* name;
    Vectors vectors;
    std::string text;
  };
  auto with = [&](std::size_t row, std::size_t col, float v) {
    Vectors x = good;
    x[row][col] = v;
    return x;
  };
  Vectors short_one = good;
  short_one[1].resize(767);
  const std::vector<Case> cases = {
      {"count", Vectors(good.begin(), good.begin() + 1),
       "invalid argument: embedding count 1 does not match the batch's 2 rows"},
      {"length", short_one,
       "embedding model mismatch: table uses 'dim=768' (dim=768), batch uses 'dim=767' (dim=767)"},
      {"nan", with(0, 3, std::nanf("")),
       "catalog error: embedding contains non-finite value (NaN); NaN/Infinity embeddings are "
       "rejected at write time"},
      {"inf", with(1, 0, std::numeric_limits<float>::infinity()),
       "catalog error: embedding contains non-finite value (inf); NaN/Infinity embeddings are "
       "rejected at write time"},
      {"-inf", with(1, 0, -std::numeric_limits<float>::infinity()),
       "catalog error: embedding contains non-finite value (-inf); NaN/Infinity embeddings are "
       "rejected at write time"},
      {"f16 range", with(1, 7, 65520.0f),
       "catalog error: embedding value 65520 in row 1 is outside the f16 range (|x| < 65520); it "
       "would be stored as infinity"},
      {"f16 range negative", with(0, 7, -1e6f),
       "catalog error: embedding value -1000000 in row 0 is outside the f16 range (|x| < 65520); "
       "it would be stored as infinity"},
  };
  for (const auto& c : cases) {
    auto st = w->write_batch(rt_, *batch, c.vectors);
    ASSERT_FALSE(st.has_value()) << c.name;
    EXPECT_EQ(st.error().to_string(), c.text) << c.name;
    // The same checks guard the other write paths.
    auto ivf = w->write_batch_ivf_pq(rt_, *batch, c.vectors, core::IvfPqConfig{2, 1, 8, 4, 2, false});
    ASSERT_FALSE(ivf.has_value()) << c.name;
    EXPECT_EQ(ivf.error().to_string(), c.text) << c.name;
    const std::vector<ColumnWrite> cols = {{policy(768), c.vectors}};
    auto multi = w->write_batch_multi(rt_, *batch, cols);
    ASSERT_FALSE(multi.has_value()) << c.name;
    EXPECT_EQ(multi.error().to_string(), c.text) << c.name;
  }
  // An empty batch is refused before a file is encoded or stored.
  {
    const auto empty = rows_batch(0);
    const std::string text = "invalid argument: cannot write an empty batch: it has no rows";
    auto st = w->write_batch(rt_, *empty, {});
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().to_string(), text);
    auto ivf = w->write_batch_ivf_pq(rt_, *empty, {}, core::IvfPqConfig{2, 1, 8, 4, 2, false});
    ASSERT_FALSE(ivf.has_value());
    EXPECT_EQ(ivf.error().to_string(), text);
    const std::vector<ColumnWrite> cols = {{policy(768), {}}};
    auto multi = w->write_batch_multi(rt_, *empty, cols);
    ASSERT_FALSE(multi.has_value());
    EXPECT_EQ(multi.error().to_string(), text);
  }
  EXPECT_EQ(w->files_named(), 0u);  // refused writes take no file number
  EXPECT_TRUE(w->write_batch(rt_, *batch, with(0, 0, 65504.0f)));  // the largest f16
  EXPECT_TRUE(w->staged()[0].file_path.ends_with("-00000.parquet"));

  // An f32 column stores 65520 as it is; a file-writer refusal uses a number.
  auto p = policy(4);
  p.precision = core::Precision::F32;
  p.hnsw_m = 1;
  auto w32 = TableWriter::from_parts(catalog_, store_, p, ident_);
  Vectors big = {{65520.0f, 1, 2, 3}};
  EXPECT_FALSE(w32.write_batch(rt_, *rows_batch(1), big).has_value());  // m < 2 refused
  EXPECT_EQ(w32.files_named(), 1u);
}

TEST_F(WriterTest, TableDimensionAndModelChecks) {
  auto make = [&](std::string dim_text, std::optional<std::string> model) {
    auto m = catalog::new_table_metadata("x", policy(768), 2, std::nullopt, {});
    EXPECT_TRUE(m.has_value());
    m->properties["fenwix.vector-dim"] = std::move(dim_text);
    if (model) m->properties["fenwix.embedding-model"] = *model;
    EXPECT_TRUE(catalog_->drop_table(ident_));
    EXPECT_TRUE(catalog_->create_table_with_metadata(ident_, std::move(*m)));
  };
  for (const char* ok : {"+768", "768", "76x8", "4294967296", ""}) {
    make(ok, std::nullopt);
    EXPECT_TRUE(open(policy(768)).has_value()) << ok;
  }
  make("512", std::nullopt);
  auto bad = open(policy(768));
  ASSERT_FALSE(bad.has_value());
  // Only the dimension differs: the error says so.
  const std::string dim_error =
      "invalid argument: dim 768 contradicts the table's dim 512 (leave dim out to take the table's)";
  EXPECT_EQ(bad.error().to_string(), dim_error);
  auto named = policy(768);
  named.embedding_model = core::EmbeddingModelInfo{"e5", "v2", 768, std::nullopt};
  auto bad2 = open(named);
  ASSERT_FALSE(bad2.has_value());
  EXPECT_EQ(bad2.error().to_string(), dim_error);
  make("512", std::string("e5@v1"));
  auto same_model = open(named);
  ASSERT_FALSE(same_model.has_value());
  EXPECT_EQ(same_model.error().to_string(), dim_error);
  // Another model of another length is a model mismatch.
  make("512", std::string("e4"));
  auto other_model = open(named);
  ASSERT_FALSE(other_model.has_value());
  EXPECT_EQ(other_model.error().to_string(),
            "embedding model mismatch: table uses 'e4' (dim=512), batch uses 'e5@v2' (dim=768)");

  make("768", std::string("e5@v1"));
  common::log::CaptureSink sink;
  EXPECT_TRUE(open(named).has_value());  // same name, other version: silent
  EXPECT_FALSE(sink.contains(common::log::Level::Warn, "embedding model name changed"));
  EXPECT_TRUE(open(policy(768)).has_value());  // no model named: silent
  EXPECT_FALSE(sink.contains(common::log::Level::Warn, "embedding model name changed"));
  named.embedding_model->name = "bge";
  EXPECT_TRUE(open(named).has_value());
  EXPECT_TRUE(sink.contains(common::log::Level::Warn,
                            "fenwix: embedding model name changed: table has 'e5', writing with "
                            "'bge' (dim=768). Vectors may be incompatible for similarity search."));
}

TEST_F(WriterTest, Bm25StatisticsAndBloomFilters) {
  auto w = open(policy(), 3);
  ASSERT_TRUE(w.has_value());
  w->set_bm25_text_column("chunk_text");
  ASSERT_TRUE(w->write_batch(rt_, *text_batch({"the cat", "the dog", std::nullopt}),
                             random_vectors(3, 8, 1)));
  auto stats = text::load_bm25_stats(*store_, kStats);
  EXPECT_EQ(stats.num_docs, 2u);
  EXPECT_EQ(stats.total_tokens, 4u);
  EXPECT_EQ(stats.doc_freq("the"), 2u);
  EXPECT_EQ(stats.doc_freq("cat"), 1u);
  ASSERT_EQ(w->bloom_filters().size(), 1u);
  EXPECT_EQ(w->bloom_filters()[0].path, w->staged()[0].file_path);
  auto f = text::BloomFilter::from_bytes(w->bloom_filters()[0].filter);
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->bit_count(), 1280u);
  EXPECT_TRUE(f->might_contain("dog"));

  // A batch without the column: a warning, the object untouched, no filter.
  const std::string before = read_file(std::string(kStats));
  {
    common::log::CaptureSink sink;
    arrow::Int64Builder b;
    ASSERT_TRUE(b.AppendValues({1, 2}).ok());
    auto ids = *b.Finish();
    auto other = arrow::RecordBatch::Make(arrow::schema({arrow::field("id", arrow::int64())}), 2, {ids});
    ASSERT_TRUE(w->write_batch(rt_, *other, random_vectors(2, 8, 2)));
    EXPECT_TRUE(sink.contains(common::log::Level::Warn,
                              "fenwix: BM25 text column 'chunk_text' not found in batch \u2014 "
                              "skipping IDF update"));
  }
  EXPECT_EQ(read_file(std::string(kStats)), before);
  EXPECT_EQ(w->bloom_filters().size(), 1u);
  EXPECT_EQ(w->staged().size(), 2u);

  // The commit stores the filters in the snapshot's statistics file.
  auto id = TableWriter::commit(std::move(*w));
  ASSERT_TRUE(id.has_value()) << id.error().to_string();
  // The snapshot names it; the metadata's statistics list, which other
  // readers validate, holds none of our blobs.
  auto meta = catalog_->load_raw_metadata(ident_);
  ASSERT_TRUE(meta.has_value());
  EXPECT_TRUE(meta->statistics.empty());
  auto loaded = catalog_->load_table(ident_);
  ASSERT_TRUE(loaded.has_value());
  ASSERT_TRUE(loaded->statistics_path);
  auto sf = store_->get(*loaded->statistics_path);
  ASSERT_TRUE(sf.has_value());
  auto pairs = catalog::read_bm25_bloom_blob(sf->span());
  ASSERT_TRUE(pairs.has_value());
  ASSERT_EQ(pairs->size(), 1u);
  EXPECT_TRUE((*pairs)[0].path.ends_with("-00000.parquet"));

  // A writer without a BM25 column never touches the object.
  auto plain = open(policy());
  ASSERT_TRUE(plain.has_value());
  ASSERT_TRUE(plain->write_batch(rt_, *text_batch({"fresh words here"}), random_vectors(1, 8, 3)));
  EXPECT_TRUE(plain->bloom_filters().empty());
  EXPECT_EQ(read_file(std::string(kStats)), before);
}

// A stored object that does not decode is damaged for good: the write
// starts from empty statistics (one warning), writes them anew and goes
// on, and so do the writes after it.
TEST_F(WriterTest, Bm25ObjectThatDoesNotDecodeStartsAgainFromEmpty) {
  for (const std::string& damaged : {std::string(1, '\x07'), std::string("damaged statistics")}) {
    SCOPED_TRACE(damaged.size());
    auto w = open(policy());
    ASSERT_TRUE(w.has_value());
    w->set_bm25_text_column("chunk_text");
    fs::create_directories(fs::path(dir_.path()) / std::string(kStats).substr(0, kStats.rfind('/')));
    write_file(std::string(kStats), damaged);
    common::log::CaptureSink sink;
    ASSERT_TRUE(w->write_batch(rt_, *text_batch({"hello world"}), random_vectors(1, 8, 1)));
    EXPECT_TRUE(sink.contains(common::log::Level::Warn, "do not decode"));
    const auto events = sink.events();
    EXPECT_EQ(std::count_if(events.begin(), events.end(),
                            [](const auto& e) { return e.level == common::log::Level::Warn; }),
              1);
    auto stats = text::load_bm25_stats(*store_, kStats);
    EXPECT_EQ(stats.num_docs, 1u);
    EXPECT_EQ(stats.doc_freq("hello"), 1u);
    ASSERT_TRUE(w->write_batch(rt_, *text_batch({"hello again"}), random_vectors(1, 8, 2)));
    stats = text::load_bm25_stats(*store_, kStats);
    EXPECT_EQ(stats.num_docs, 2u);
    EXPECT_EQ(stats.doc_freq("hello"), 2u);
    EXPECT_EQ(w->staged().size(), 2u);
    EXPECT_EQ(w->bloom_filters().size(), 2u);
  }
}

TEST_F(WriterTest, MultiColumnWritesOneSectionPerColumn) {
  auto w = open(policy(16));
  ASSERT_TRUE(w.has_value());
  auto text_policy = policy(16);
  auto image = core::VectorStoragePolicy::new_("image", 12, Metric::DotProduct);
  image.modality = core::Modality::Image;
  const auto batch = rows_batch(40);

  // One column only: the extra columns stay unset.
  std::vector<ColumnWrite> one = {{text_policy, random_vectors(40, 16, 1)}};
  ASSERT_TRUE(w->write_batch_multi(rt_, *batch, one));
  EXPECT_TRUE(w->extra_policies().empty());

  // A second column of the wrong length fails before a file is written, but
  // after the schema and the extra columns were recorded.
  std::vector<ColumnWrite> bad = {{text_policy, random_vectors(40, 16, 2)},
                                  {image, random_vectors(40, 11, 3)}};
  EXPECT_FALSE(w->write_batch_multi(rt_, *batch, bad).has_value());
  EXPECT_EQ(w->files_named(), 1u);
  ASSERT_EQ(w->extra_policies().size(), 1u);

  std::vector<ColumnWrite> two = {{text_policy, random_vectors(40, 16, 4)},
                                  {image, random_vectors(40, 12, 5)}};
  ASSERT_TRUE(w->write_batch_multi(rt_, *batch, two));
  const auto& e = w->staged().back();
  ASSERT_EQ(e.extra_vector_indexes.size(), 1u);
  const auto& x = e.extra_vector_indexes[0];
  EXPECT_EQ(x.column, "image");
  EXPECT_EQ(x.dim, 12u);
  ASSERT_TRUE(x.centroid_b64.has_value());
  {
    // The record's centroid is the mean of the image vectors.
    auto raw = common::base64_decode(*x.centroid_b64);
    ASSERT_TRUE(raw.has_value());
    ASSERT_EQ(raw->size(), 48u);
    std::vector<float> c(12);
    std::memcpy(c.data(), raw->data(), 48);
    for (int i = 0; i < 12; ++i) {
      float mean = 0.0f;
      for (const auto& v : two[1].vectors) mean += v[i];
      EXPECT_NEAR(c[i], mean / 40.0f, 1e-4f) << i;
    }
  }
  auto bytes = store_->get(e.file_path);
  ASSERT_TRUE(bytes.has_value());
  auto pb = parquet::bytes_from_vector({bytes->begin(), bytes->end()});
  file::VectorFileReader reader(pb, "embedding", 16);
  auto img_hdr = reader.column_section_header("image");
  ASSERT_TRUE(img_hdr.has_value());
  EXPECT_EQ(img_hdr->dim, 12u);
  EXPECT_EQ(x.hnsw_offset, *reader.column_footer_offset("image") + img_hdr->index_offset);
  EXPECT_EQ(x.hnsw_len, img_hdr->index_len);
  auto idx = reader.load_column_index("image");
  ASSERT_TRUE(idx.has_value()) << idx.error().to_string();
  EXPECT_EQ(file::index_entry_count(*idx), 40u);
  EXPECT_TRUE(reader.load_column_index("embedding").has_value());
  EXPECT_EQ(e.hnsw_offset, *reader.footer_offset() + reader.section_header()->index_offset);

  EXPECT_TRUE(TableWriter::commit(std::move(*w)).has_value());
  auto table = catalog_->load_table(ident_);
  ASSERT_TRUE(table.has_value());
  EXPECT_EQ(table->properties["fenwix.dim-image"], "12");
  EXPECT_EQ(table->properties["fenwix.metric-image"], "dotproduct");
  EXPECT_EQ(table->properties["fenwix.modality-image"], "image");
  EXPECT_EQ(table->properties.count("fenwix.dim-embedding"), 0u);
  bool has_image = false;
  for (const auto& f : table->schema_fields) has_image |= f.name == "image" && f.type == "fixed[24]";
  EXPECT_TRUE(has_image);
}

TEST_F(WriterTest, ForcedIvfPqTrainsOncePerWriter) {
  auto w = open(policy(16));
  ASSERT_TRUE(w.has_value());
  w->set_bm25_text_column("chunk_text");
  w->with_fts(FtsSettings{{"chunk_text"}, "default", 1 << 20});
  const core::IvfPqConfig config{4, 2, 4, 16, 5, false};
  ASSERT_TRUE(w->write_batch_ivf_pq(rt_, *rows_batch(60), random_vectors(60, 16, 1), config));
  const auto codebook = w->ivf_pq_codebook();
  ASSERT_TRUE(codebook);
  ASSERT_TRUE(w->write_batch_ivf_pq(rt_, *rows_batch(600), random_vectors(600, 16, 2), config));
  EXPECT_EQ(w->ivf_pq_codebook().get(), codebook.get());
  EXPECT_TRUE(w->bloom_filters().empty());
  EXPECT_FALSE(store_->exists(kStats).value_or(true));
  auto bytes = store_->get(w->staged()[1].file_path);
  ASSERT_TRUE(bytes.has_value());
  auto pb = parquet::bytes_from_vector({bytes->begin(), bytes->end()});
  file::VectorFileReader reader(pb, "embedding", 16);
  EXPECT_EQ(reader.section_header()->kind & 1, 1);
  EXPECT_FALSE(reader.read_fts_blob()->has_value());
  EXPECT_TRUE(reader.load_index_checked());
}

TEST_F(WriterTest, IdempotentBatchesLandOnce) {
  auto w = open(policy());
  ASSERT_TRUE(w.has_value());
  ASSERT_TRUE(w->write_batch_idempotent(rt_, *rows_batch(3), random_vectors(3, 8, 1), "run-1"));
  ASSERT_TRUE(w->write_batch_idempotent(rt_, *rows_batch(3), random_vectors(3, 8, 1), "run-1"));
  EXPECT_EQ(w->staged().size(), 1u);  // the staged id counts
  ASSERT_TRUE(TableWriter::commit(std::move(*w)).has_value());

  auto again = open(policy());
  ASSERT_TRUE(again.has_value());
  ASSERT_TRUE(again->write_batch_idempotent(rt_, *rows_batch(3), random_vectors(3, 8, 1), "run-1"));
  EXPECT_TRUE(again->staged().empty());  // already committed

  // Two writers racing with one new id: the second commit is refused.
  auto a = open(policy());
  auto b = open(policy());
  ASSERT_TRUE(a.has_value() && b.has_value());
  ASSERT_TRUE(a->write_batch_idempotent(rt_, *rows_batch(2), random_vectors(2, 8, 2), "run-2"));
  ASSERT_TRUE(b->write_batch_idempotent(rt_, *rows_batch(2), random_vectors(2, 8, 2), "run-2"));
  ASSERT_TRUE(TableWriter::commit(std::move(*a)).has_value());
  auto refused = TableWriter::commit(std::move(*b));
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().to_string().find("run-2"), std::string::npos) << refused.error().to_string();
  auto files = catalog_->list_files(ident_, std::nullopt);
  ASSERT_TRUE(files.has_value());
  EXPECT_EQ(files->size(), 2u);
}

TEST_F(WriterTest, CommitWithNothingStaged) {
  {
    auto w = open(policy());
    ASSERT_TRUE(w.has_value());
    auto id = TableWriter::commit(std::move(*w));
    ASSERT_TRUE(id.has_value());
    EXPECT_EQ(*id, 0);
  }
  std::int64_t committed = 0;
  {
    auto w = open(policy());
    ASSERT_TRUE(w->write_batch(rt_, *rows_batch(2), random_vectors(2, 8, 1)));
    committed = TableWriter::commit(std::move(*w)).value_or(-1);
    ASSERT_GT(committed, 0);
  }
  auto w = open(policy());
  ASSERT_TRUE(w.has_value());
  auto snaps = catalog_->list_snapshots(ident_)->size();
  auto idle = TableWriter::from_parts(catalog_, store_, policy(), ident_);
  EXPECT_EQ(TableWriter::commit(std::move(*w)).value_or(-1), committed);
  EXPECT_EQ(catalog_->list_snapshots(ident_)->size(), snaps);  // nothing made

  // A load failure is an error, not snapshot 0.
  auto version = catalog_->read_current_version(ident_).value_or(0);
  write_file("default/table/metadata/v" + std::to_string(version) + ".metadata.json", "garbage");
  auto failed = TableWriter::commit(std::move(idle));
  EXPECT_FALSE(failed.has_value());
}

TEST_F(WriterTest, FullTextSettingsBecomeTableProperties) {
  auto w = open(policy());
  ASSERT_TRUE(w.has_value());
  w->with_fts(FtsSettings{{"chunk_text", "title"}, "default", 52428800});
  common::log::CaptureSink sink;
  ASSERT_TRUE(w->write_batch(rt_, *rows_batch(3), random_vectors(3, 8, 1)));
  // The file carries the batch's full-text index.
  auto bytes = store_->get(w->staged()[0].file_path);
  auto pb = parquet::bytes_from_vector({bytes->begin(), bytes->end()});
  auto blob = file::VectorFileReader(pb, "embedding", 8).read_fts_blob();
  ASSERT_TRUE(blob && *blob);
  auto index = fts::open_fts_index(parquet::as_span(**blob));
  ASSERT_TRUE(index) << index.error().to_string();
  auto hits = fts::search_fts_blob(*index, "2", 5);
  ASSERT_TRUE(hits);
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ(hits->front().first, 2u);
  ASSERT_TRUE(TableWriter::commit(std::move(*w)).has_value());
  auto table = catalog_->load_table(ident_);
  EXPECT_EQ(table->properties["fenwix.fts.enabled"], "true");
  EXPECT_EQ(table->properties["fenwix.fts.text-columns"], "chunk_text,title");
  EXPECT_EQ(table->properties["fenwix.fts.tokenizer"], "default");
}

TEST(WorkingMemory, SearchDistancesAndOrder) {
  WorkingMemoryBuffer buf(3);
  EXPECT_TRUE(buf.search(std::vector<float>{1, 0}, 5).empty());
  buf.push({"a", {1, 0}, 1.0f});
  buf.push({"b", {-1, 0}, 0.5f});
  buf.push({"c", {0, 1, 5}, 1.0f});  // longer: its norm covers all three values
  buf.push({"d", {1, 0}, 2.0f});     // evicts "a"
  EXPECT_EQ(buf.len(), 3u);
  EXPECT_TRUE(buf.is_full());
  EXPECT_EQ(buf.entries().front().text, "b");
  EXPECT_TRUE(buf.search(std::vector<float>{1, 0}, 0).empty());
  auto hits = buf.search(std::vector<float>{1, 0}, 10);
  ASSERT_EQ(hits.size(), 3u);
  EXPECT_EQ(hits[0].second->text, "d");
  EXPECT_FLOAT_EQ(hits[0].first, 0.0f);
  EXPECT_FLOAT_EQ(hits[1].first, 1.0f);  // c: dot 0 over the common prefix
  EXPECT_FLOAT_EQ(hits[2].first, 2.0f);  // the opposite vector
  for (const auto& h : buf.search(std::vector<float>{0, 0}, 10)) EXPECT_EQ(h.first, 1.0f);

  // NaN distances sort last; equal distances keep insertion order.
  WorkingMemoryBuffer nan_buf(30);
  for (int i = 0; i < 25; ++i) {
    const float x = i % 5 == 0 ? std::nanf("") : 1.0f;
    nan_buf.push({std::to_string(i), {x, 1.0f}, 1.0f});
  }
  auto ordered = nan_buf.search(std::vector<float>{1, 1}, 25);
  ASSERT_EQ(ordered.size(), 25u);
  for (int i = 0; i < 20; ++i) EXPECT_FALSE(std::isnan(ordered[i].first)) << i;
  for (int i = 20; i < 25; ++i) EXPECT_TRUE(std::isnan(ordered[i].first)) << i;
  EXPECT_EQ(ordered[0].second->text, "1");
  EXPECT_EQ(ordered[1].second->text, "2");
}

TEST_F(WriterTest, WorkingMemoryDrain) {
  auto w = open(policy(2));
  ASSERT_TRUE(w.has_value());
  WorkingMemoryBuffer buf;
  EXPECT_TRUE(buf.drain_to_table(rt_, *w));
  EXPECT_EQ(w->files_named(), 0u);
  buf.push({"first", {1, 0}, 0.5f});
  buf.push({"second", {0, 1}, 1.0f});
  buf.push({"third", {std::nanf(""), 1}, 1.0f});
  auto st = buf.drain_to_table(rt_, *w);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(buf.len(), 3u);  // a failed drain keeps every entry
  WorkingMemoryBuffer ok;
  ok.push({"first", {1, 0}, 0.5f});
  ok.push({"second", {0, 1}, 1.0f});
  ASSERT_TRUE(ok.drain_to_table(rt_, *w));
  EXPECT_TRUE(ok.is_empty());
  ASSERT_EQ(w->staged().size(), 1u);
  auto bytes = store_->get(w->staged()[0].file_path);
  auto pb = parquet::bytes_from_vector({bytes->begin(), bytes->end()});
  auto data = file::VectorFileReader(pb, "embedding", 2).read_vectors();
  ASSERT_TRUE(data.has_value()) << data.error().to_string();
  auto texts = std::static_pointer_cast<arrow::StringArray>(data->batch->GetColumnByName("chunk_text"));
  ASSERT_TRUE(texts);
  EXPECT_EQ(texts->GetString(0), "first");
  EXPECT_EQ(texts->GetString(1), "second");
  auto imp = std::static_pointer_cast<arrow::FloatArray>(data->batch->GetColumnByName("importance_score"));
  EXPECT_EQ(imp->Value(0), 0.5f);
  // Nothing is visible before the commit.
  EXPECT_EQ(catalog_->list_files(ident_, std::nullopt)->size(), 0u);
}

}  // namespace
}  // namespace fenwix::query
