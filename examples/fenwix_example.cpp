// End to end through the layers that exist: create a table in a warehouse
// directory, write three data files that each carry an HNSW index, commit
// them as one snapshot, list the snapshot's files and search them with their
// own indexes, merging the per-file hits.
//
//   fenwix_example WAREHOUSE_DIR
// Prints what it does and, last, the path of the current metadata file so
// that outside readers (pyiceberg, duckdb) can open the table.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include <arrow/api.h>
#include <fmt/format.h>

#include "fenwix/catalog/commit.h"
#include "fenwix/catalog/data_file_entry.h"
#include "fenwix/catalog/hadoop_catalog.h"
#include "fenwix/file/reader.h"
#include "fenwix/file/writer.h"
#include "fenwix/index/vector_index.h"
#include "fenwix/store/local_store.h"

namespace {

using namespace fenwix;

constexpr std::uint32_t kDim = 32;
constexpr int kFiles = 3;
constexpr int kRowsPerFile = 2000;
constexpr int kTopK = 5;

// Clustered vectors: 16 Gaussian blobs, the way embeddings group by topic.
struct Corpus {
  std::vector<std::vector<float>> centres;
  std::mt19937 rng{7};
  std::vector<float> draw(int topic) {
    std::normal_distribution<float> noise(0.0f, 0.15f);
    std::vector<float> v(kDim);
    for (std::uint32_t d = 0; d < kDim; ++d) v[d] = centres[topic][d] + noise(rng);
    return v;
  }
};

Result<std::shared_ptr<arrow::RecordBatch>> make_batch(int file, int rows) {
  arrow::Int64Builder ids;
  arrow::StringBuilder texts;
  for (int i = 0; i < rows; ++i) {
    if (!ids.Append(std::int64_t{file} * rows + i).ok() ||
        !texts.Append(fmt::format("document {} of file {} (topic {})", i, file, i % 16)).ok())
      return fail(CoreError::arrow("append failed"));
  }
  std::shared_ptr<arrow::Array> a, b;
  if (!ids.Finish(&a).ok() || !texts.Finish(&b).ok()) return fail(CoreError::arrow("finish failed"));
  auto schema = arrow::schema({arrow::field("id", arrow::int64(), false), arrow::field("text", arrow::utf8())});
  return arrow::RecordBatch::Make(schema, rows, {a, b});
}

Status run(const std::string& warehouse) {
  auto store = std::make_shared<store::LocalStore>(warehouse);
  auto catalog = catalog::HadoopCatalog::open(store, warehouse);
  const catalog::TableIdent ident{"default", "docs"};

  catalog::CreateTableRequest request;
  request.policy = core::VectorStoragePolicy::new_("embedding", kDim, Metric::Cosine);
  request.columns = {{"id", "long", true}, {"text", "string", false}};
  FX_TRY(catalog->create_table(ident, request));
  FX_ASSIGN_OR_RETURN(auto table, catalog->load_table(ident));
  std::printf("created table %s.%s at %s\n", ident.namespace_.c_str(), ident.name.c_str(),
              table.location.c_str());

  Corpus corpus;
  {
    std::normal_distribution<float> n(0.0f, 1.0f);
    corpus.centres.assign(16, std::vector<float>(kDim));
    for (auto& c : corpus.centres)
      for (auto& x : c) x = n(corpus.rng);
  }

  file::VectorFileWriter writer;
  writer.policy = request.policy;
  writer.index = file::index_build::Hnsw{16, 100, 1000000};

  catalog::SnapshotCommit commit;
  commit.operation = catalog::SnapshotOperation::Append;
  commit.snapshot_id = catalog::now_micros();
  for (int f = 0; f < kFiles; ++f) {
    FX_ASSIGN_OR_RETURN(auto batch, make_batch(f, kRowsPerFile));
    file::Vectors vectors;
    for (int i = 0; i < kRowsPerFile; ++i) vectors.push_back(corpus.draw(i % 16));
    const file::VectorColumn col{&writer.policy, &vectors};
    FX_ASSIGN_OR_RETURN(auto bytes, file::write_multi(writer, *batch, {&col, 1}));

    const std::string path = fmt::format("{}/data/part-example-{:05}.parquet", table.location, f);
    FX_TRY(store->put(path, store::Bytes::copy(bytes->data(), static_cast<std::size_t>(bytes->size()))));

    file::VectorFileReader reader(bytes, "embedding", kDim);
    FX_ASSIGN_OR_RETURN(auto footer, reader.footer_offset());
    FX_ASSIGN_OR_RETURN(auto header, reader.section_header());
    FX_ASSIGN_OR_RETURN(auto centroid, reader.read_centroid());
    commit.data_files.push_back(catalog::DataFileEntry::indexed(
        path, kRowsPerFile, static_cast<std::uint64_t>(bytes->size()), centroid.values,
        centroid.radius, "embedding", footer + header.index_offset, header.index_len, kDim, {}));
    std::printf("wrote %s: %d rows, %lld bytes, HNSW section at %llu\n", path.c_str(), kRowsPerFile,
                static_cast<long long>(bytes->size()), static_cast<unsigned long long>(footer));
  }
  FX_ASSIGN_OR_RETURN(auto snapshot_id, catalog->commit_snapshot(ident, std::move(commit)));
  std::printf("committed snapshot %lld\n", static_cast<long long>(snapshot_id));

  // Search: every file of the current snapshot with its own index.
  FX_ASSIGN_OR_RETURN(auto files, catalog->list_files(ident, std::nullopt));
  const auto query = corpus.draw(3);
  struct Hit {
    float distance;
    std::uint64_t row;
    std::string file;
  };
  std::vector<Hit> hits;
  for (const auto& entry : files) {
    FX_ASSIGN_OR_RETURN(auto stored, store->get(entry.file_path));
    auto span = stored.span();
    file::VectorFileReader reader(
        fenwix::parquet::bytes_from_vector(std::vector<std::uint8_t>(span.begin(), span.end())), "embedding", kDim);
    FX_TRY(reader.load_index_checked());
    FX_ASSIGN_OR_RETURN(auto index, reader.load_column_index("embedding"));
    for (const auto& h : index::vector_index_search(index, query, kTopK, 64))
      hits.push_back({h.distance, h.row_id, entry.file_path});
  }
  std::sort(hits.begin(), hits.end(), [](const Hit& a, const Hit& b) { return a.distance < b.distance; });
  hits.resize(std::min<std::size_t>(hits.size(), kTopK));
  std::printf("top %d of %zu files for a topic-3 query (cosine distance):\n", kTopK, files.size());
  for (const auto& h : hits)
    std::printf("  row %4llu  distance %.4f  %s\n", static_cast<unsigned long long>(h.row), h.distance,
                h.file.substr(h.file.rfind('/') + 1).c_str());

  FX_ASSIGN_OR_RETURN(auto version, catalog->read_current_version(ident));
  std::printf("%s\n", catalog->metadata_file_path(ident, version).c_str());
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fenwix_example WAREHOUSE_DIR\n");
    return 2;
  }
  auto st = run(argv[1]);
  if (!st) {
    std::fprintf(stderr, "fenwix_example: %s\n", st.error().to_string().c_str());
    return 1;
  }
  return 0;
}
