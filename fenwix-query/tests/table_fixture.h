// Test tables for the search and delete tests: data files written with
// write_multi (or without an index section) and committed through the
// file-system catalog, with clustered vectors and a text column.
#pragma once

#include <atomic>
#include <cmath>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <arrow/api.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fenwix/catalog/commit.h"
#include "fenwix/catalog/hadoop_catalog.h"
#include "fenwix/file/reader.h"
#include "fenwix/file/writer.h"
#include "fenwix/store/local_store.h"

namespace fenwix::query::testing {

enum class FileKind { Hnsw, IvfPq, NoSection };

struct TempDir {
  std::filesystem::path path;
  TempDir() {
    path = std::filesystem::temp_directory_path() /
           fmt::format("fenwix-query-test-{}-{}", ::getpid(), std::random_device{}());
    std::filesystem::create_directories(path);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

// Counts the storage requests of searches and passes them on.
class RecordingStore final : public store::Store {
 public:
  explicit RecordingStore(std::shared_ptr<store::Store> inner) : inner_(std::move(inner)) {}
  std::atomic<int> sizes{0}, ranges{0}, gets{0};
  // The data files read (by get or get_range), and how often.
  std::map<std::string, int> data_reads() const {
    std::lock_guard lk(mu_);
    return reads_;
  }
  void reset() {
    sizes = 0, ranges = 0, gets = 0;
    std::lock_guard lk(mu_);
    reads_.clear();
  }
  Result<bool> lock(std::string_view k) override { return inner_->lock(k); }
  Status unlock(std::string_view k) override { return inner_->unlock(k); }
  Result<bool> renew_lock(std::string_view k) override { return inner_->renew_lock(k); }
  Result<store::Bytes> get(std::string_view k) override {
    if (k.find("/data/") != std::string_view::npos) ++gets, note(k);
    return inner_->get(k);
  }
  Result<store::Bytes> get_range(std::string_view k, std::uint64_t s, std::uint64_t e) override {
    if (k.find("/data/") != std::string_view::npos) ++ranges, note(k);
    return inner_->get_range(k, s, e);
  }
  Status put(std::string_view k, store::Bytes d) override { return inner_->put(k, std::move(d)); }
  Result<bool> put_if_absent(std::string_view k, store::Bytes d) override {
    return inner_->put_if_absent(k, std::move(d));
  }
  Result<std::vector<std::string>> list(std::string_view p) override { return inner_->list(p); }
  // Off: the store cannot map (like an object store), so searches read ranges.
  bool mapping = false;
  Result<std::optional<store::Bytes>> map_range(std::string_view k, std::uint64_t s,
                                                std::uint64_t e) override {
    if (!mapping) return std::optional<store::Bytes>();
    if (k.find("/data/") != std::string_view::npos) note(k);
    return inner_->map_range(k, s, e);
  }
  Result<std::uint64_t> size(std::string_view k) override {
    if (k.find("/data/") != std::string_view::npos) ++sizes;
    return inner_->size(k);
  }
  Result<bool> exists(std::string_view k) override { return inner_->exists(k); }
  Status delete_(std::string_view k) override { return inner_->delete_(k); }

 private:
  void note(std::string_view k) {
    std::lock_guard lk(mu_);
    ++reads_[std::string(k)];
  }
  std::shared_ptr<store::Store> inner_;
  mutable std::mutex mu_;
  std::map<std::string, int> reads_;
};

// Gaussian blobs, the way embeddings group by topic.
struct Corpus {
  std::uint32_t dim;
  std::mt19937 rng;
  std::vector<std::vector<float>> centres;
  Corpus(std::uint32_t d, std::uint32_t seed, int topics = 12) : dim(d), rng(seed) {
    std::normal_distribution<float> n(0.0f, 1.0f);
    centres.assign(static_cast<std::size_t>(topics), std::vector<float>(dim));
    for (auto& c : centres)
      for (auto& x : c) x = n(rng);
  }
  std::vector<float> draw(std::size_t topic) {
    std::normal_distribution<float> noise(0.0f, 0.35f);
    std::vector<float> v(dim);
    for (std::uint32_t d = 0; d < dim; ++d) v[d] = centres[topic % centres.size()][d] + noise(rng);
    return v;
  }
};

struct TestFile {
  std::vector<std::vector<float>> vectors;
  std::vector<std::string> texts;
  FileKind kind = FileKind::Hnsw;
  // Further string columns after chunk_text (nullopt: a null value).
  std::vector<std::pair<std::string, std::vector<std::optional<std::string>>>> more_texts;
  bool full_text = false;  // a full-text section over chunk_text
  std::optional<parquet::Bytes> fts_blob;  // else this blob as the section
};

inline std::shared_ptr<arrow::RecordBatch> make_batch(int file, const std::vector<std::string>& texts) {
  arrow::Int64Builder ids;
  arrow::StringBuilder tb;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    EXPECT_TRUE(ids.Append(std::int64_t{file} * 100000 + static_cast<std::int64_t>(i)).ok());
    EXPECT_TRUE(tb.Append(texts[i]).ok());
  }
  std::shared_ptr<arrow::Array> a, b;
  EXPECT_TRUE(ids.Finish(&a).ok());
  EXPECT_TRUE(tb.Finish(&b).ok());
  auto schema = arrow::schema({arrow::field("id", arrow::int64(), false), arrow::field("chunk_text", arrow::utf8())});
  return arrow::RecordBatch::Make(schema, static_cast<std::int64_t>(texts.size()), {a, b});
}

// A table "default.table" under a warehouse directory, format version 3.
struct TestTable {
  std::string warehouse;
  std::shared_ptr<store::LocalStore> store;
  std::shared_ptr<catalog::HadoopCatalog> catalog;
  catalog::TableIdent ident{"default", "table"};
  core::VectorStoragePolicy policy;
  std::string location;
  int next_file = 0;
  std::unordered_map<std::string, std::string> commit_properties;  // set by each append

  // `more_columns` follow id and chunk_text in the table schema.
  TestTable(std::string dir, std::uint32_t dim, core::Metric metric,
            core::Precision precision = core::Precision::F32, std::uint8_t format_version = 3,
            std::vector<catalog::TableColumn> more_columns = {})
      : warehouse(std::move(dir)) {
    store = std::make_shared<store::LocalStore>(warehouse);
    catalog = catalog::HadoopCatalog::open(store, warehouse);
    policy = core::VectorStoragePolicy::new_("embedding", dim, metric);
    policy.precision = precision;
    catalog::CreateTableRequest req;
    req.policy = policy;
    req.format_version = format_version;
    req.columns = {{"id", "long", true}, {"chunk_text", "string", false}};
    for (auto& c : more_columns) req.columns.push_back(std::move(c));
    auto st = catalog->create_table(ident, req);
    EXPECT_TRUE(st) << st.error().to_string();
    location = catalog->load_table(ident).value().location;
  }

  // Commits exactly these entries as a Replace snapshot (entries edited to
  // show how search copes with them).
  void replace(std::vector<catalog::DataFileEntry> entries) {
    catalog::SnapshotCommit c;
    c.parent_snapshot_id = catalog->load_table(ident)->current_snapshot_id;
    c.data_files = std::move(entries);
    c.snapshot_id = catalog::now_micros();
    c.operation = catalog::SnapshotOperation::Replace;
    auto id = catalog->commit_snapshot(ident, std::move(c));
    EXPECT_TRUE(id) << id.error().to_string();
  }

  // Writes the files and commits them as one Append snapshot.
  std::vector<std::string> append(const std::vector<TestFile>& files) {
    catalog::SnapshotCommit commit;
    commit.operation = catalog::SnapshotOperation::Append;
    commit.snapshot_id = catalog::now_micros();
    commit.properties = commit_properties;
    std::vector<std::string> paths;
    for (const auto& f : files) {
      const int n = next_file++;
      auto batch = make_batch(n, f.texts);
      for (const auto& [name, values] : f.more_texts) {
        arrow::StringBuilder b;
        for (const auto& v : values) EXPECT_TRUE((v ? b.Append(*v) : b.AppendNull()).ok());
        std::shared_ptr<arrow::Array> a;
        EXPECT_TRUE(b.Finish(&a).ok());
        batch = batch->AddColumn(batch->num_columns(), arrow::field(name, arrow::utf8()), a).ValueOrDie();
      }
      file::VectorFileWriter w;
      w.policy = policy;
      if (f.kind == FileKind::IvfPq) {
        core::IvfPqConfig c;
        c.nlist = 8;
        c.nprobe = 8;
        c.pq_m = policy.dim / 2;
        c.pq_k = 64;
        c.max_iter = 10;
        w.index = file::index_build::IvfPq{c};
      } else {
        w.index = file::index_build::Hnsw{16, 100, 1000000};
      }
      const std::string path = fmt::format("{}/data/part-test-{:05}.parquet", location, n);
      paths.push_back(path);
      if (f.kind == FileKind::NoSection) {
        auto pq = file::write_parquet_only(w, *batch, f.vectors).value();
        EXPECT_TRUE(store->put(path, store::Bytes::copy(pq.bytes->data(), pq.bytes->size())));
        catalog::DataFileEntry e;
        e.file_path = path;
        e.record_count = f.vectors.size();
        e.file_size_in_bytes = pq.bytes->size();
        commit.data_files.push_back(std::move(e));
        continue;
      }
      if (f.full_text) w.fts = file::FtsSettings{true, {"chunk_text"}, "default"};
      w.fts_blob = f.fts_blob;
      const file::VectorColumn col{&w.policy, &f.vectors};
      auto bytes = file::write_multi(w, *batch, {&col, 1});
      EXPECT_TRUE(bytes) << bytes.error().to_string();
      EXPECT_TRUE(store->put(path, store::Bytes::copy((*bytes)->data(), (*bytes)->size())));
      file::VectorFileReader reader(*bytes, "embedding", policy.dim);
      const auto footer = reader.footer_offset().value();
      const auto header = reader.section_header().value();
      const auto centroid = reader.read_centroid().value();
      commit.data_files.push_back(catalog::DataFileEntry::indexed(
          path, f.vectors.size(), (*bytes)->size(), centroid.values, centroid.radius, "embedding",
          footer + header.index_offset, header.index_len, policy.dim, {}));
    }
    auto id = catalog->commit_snapshot(ident, std::move(commit));
    EXPECT_TRUE(id) << id.error().to_string();
    return paths;
  }
};

// Clustered files of `rows` rows with texts "topic T row R word<T>".
inline std::vector<TestFile> clustered_files(Corpus& corpus, int count, int rows,
                                             std::vector<FileKind> kinds) {
  std::vector<TestFile> files;
  for (int f = 0; f < count; ++f) {
    TestFile tf;
    tf.kind = kinds[static_cast<std::size_t>(f) % kinds.size()];
    for (int r = 0; r < rows; ++r) {
      const std::size_t topic = static_cast<std::size_t>((r + f) % 12);
      tf.vectors.push_back(corpus.draw(topic));
      tf.texts.push_back(fmt::format("topic{} row {} shared words here", topic, r));
    }
    files.push_back(std::move(tf));
  }
  return files;
}

}  // namespace fenwix::query::testing
