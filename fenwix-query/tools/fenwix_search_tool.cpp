// fenwix_search_tool: drives the search and delete operations for the Python
// checks (local disk against an S3 server, outside readers of fetched rows).
//
//   fenwix_search_tool build ROOT      a table of three data files (HNSW,
//                                      IVF-PQ, no index section) with one
//                                      deletion vector and one equality delete
//   fenwix_search_tool search ROOT     prints the hits of a vector, a hybrid,
//                                      a multimodal and a text search, one
//                                      "kind file-name row distance" line each
//   fenwix_search_tool fetch ROOT OUT  writes the rows of the vector search as
//                                      an Arrow IPC file
#include <cstdio>
#include <random>
#include <string>

#include <arrow/api.h>
#include <arrow/io/file.h>
#include <arrow/ipc/writer.h>
#include <fmt/format.h>
#include <tbb/task_arena.h>

#include "fenwix/catalog/commit.h"
#include "fenwix/catalog/hadoop_catalog.h"
#include "fenwix/file/reader.h"
#include "fenwix/file/writer.h"
#include "fenwix/index/hnsw.h"
#include "fenwix/query/deletes/deletes.h"
#include "fenwix/query/search/search.h"
#include "fenwix/store/from_url.h"

using namespace fenwix;
namespace search = fenwix::query::search;
namespace deletes = fenwix::query::deletes;

namespace {

constexpr std::uint32_t kDim = 16;
constexpr int kRows = 600;
const catalog::TableIdent kIdent{"default", "table"};

std::vector<float> vec_of(std::mt19937& rng, int topic) {
  std::normal_distribution<float> n(0.0f, 0.3f);
  std::vector<float> v(kDim);
  for (std::uint32_t d = 0; d < kDim; ++d) v[d] = ((d + static_cast<std::uint32_t>(topic)) % 5 == 0 ? 1.0f : 0.0f) + n(rng);
  return v;
}

Status build(const std::shared_ptr<store::Store>& store, const std::string& root) {
  auto catalog = catalog::HadoopCatalog::open(store, root);
  catalog::CreateTableRequest req;
  req.policy = core::VectorStoragePolicy::new_("embedding", kDim, Metric::Euclidean);
  req.format_version = 3;
  req.columns = {{"id", "long", true}, {"chunk_text", "string", false}};
  FX_TRY(catalog->create_table(kIdent, req));
  FX_ASSIGN_OR_RETURN(auto table, catalog->load_table(kIdent));
  std::mt19937 rng(5);
  catalog::SnapshotCommit commit;
  commit.snapshot_id = catalog::now_micros();
  std::vector<std::string> paths;
  for (int f = 0; f < 3; ++f) {
    file::VectorFileWriter w;
    w.policy = req.policy;
    if (f == 1) {
      core::IvfPqConfig c{8, 8, 8, 64, 10, false};
      w.index = file::index_build::IvfPq{c};
    } else {
      w.index = file::index_build::Hnsw{16, 100, 1000000};
    }
    arrow::Int64Builder ids;
    arrow::StringBuilder texts;
    file::Vectors vectors;
    for (int r = 0; r < kRows; ++r) {
      (void)ids.Append(f * 100000 + r);
      (void)texts.Append(fmt::format("topic{} row{} {}", r % 7, r, r % 50 == 0 ? "needle" : "hay"));
      vectors.push_back(vec_of(rng, r % 7));
    }
    auto schema = arrow::schema({arrow::field("id", arrow::int64(), false), arrow::field("chunk_text", arrow::utf8())});
    auto batch = arrow::RecordBatch::Make(schema, kRows, {*ids.Finish(), *texts.Finish()});
    const std::string path = fmt::format("{}/data/part-tool-{:05}.parquet", table.location, f);
    paths.push_back(path);
    if (f == 2) {
      FX_ASSIGN_OR_RETURN(auto pq, file::write_parquet_only(w, *batch, vectors));
      FX_TRY(store->put(path, store::Bytes::copy(pq.bytes->data(), pq.bytes->size())));
      catalog::DataFileEntry e;
      e.file_path = path;
      e.record_count = kRows;
      e.file_size_in_bytes = pq.bytes->size();
      commit.data_files.push_back(e);
      continue;
    }
    const file::VectorColumn col{&w.policy, &vectors};
    FX_ASSIGN_OR_RETURN(auto bytes, file::write_multi(w, *batch, {&col, 1}));
    FX_TRY(store->put(path, store::Bytes::copy(bytes->data(), bytes->size())));
    file::VectorFileReader reader(bytes, "embedding", kDim);
    FX_ASSIGN_OR_RETURN(auto footer, reader.footer_offset());
    FX_ASSIGN_OR_RETURN(auto header, reader.section_header());
    FX_ASSIGN_OR_RETURN(auto centroid, reader.read_centroid());
    commit.data_files.push_back(catalog::DataFileEntry::indexed(
        path, kRows, bytes->size(), centroid.values, centroid.radius, "embedding",
        footer + header.index_offset, header.index_len, kDim, {}));
  }
  FX_TRY(catalog->commit_snapshot(kIdent, std::move(commit)));
  std::vector<std::uint32_t> dead{0, 7, 14, 21, 28, 35};
  FX_TRY(deletes::delete_rows(*catalog, store, kIdent, paths[0], dead));
  std::vector<std::string> values{"100001", "100008", "200002"};
  FX_TRY(deletes::delete_where(*catalog, store, kIdent, "id", values));
  return {};
}

Status run_search(const std::shared_ptr<store::Store>& store, const std::string& root, const char* out) {
  auto catalog = catalog::HadoopCatalog::open(store, root);
  runtime::Runtime rt;
  std::mt19937 rng(99);
  auto q = vec_of(rng, 3);
  auto name = [](const std::string& p) { return p.substr(p.rfind('/') + 1); };
  auto print = [&](const char* kind, const std::vector<search::SearchHit>& hits) {
    for (const auto& h : hits)
      std::printf("%s %s %llu %.6f\n", kind, name(h.file).c_str(), static_cast<unsigned long long>(h.row_id),
                  h.distance);
  };
  search::SearchOptions o;
  o.top_k = 20;
  FX_ASSIGN_OR_RETURN(auto hits, search::search(rt, *catalog, store, kIdent, q, "embedding", kDim, o));
  if (out) {
    FX_ASSIGN_OR_RETURN(auto table, catalog->load_table(kIdent));
    FX_ASSIGN_OR_RETURN(auto batch, search::fetch_rows(hits, store, table.schema_fields, "embedding", kDim));
    auto file = arrow::io::FileOutputStream::Open(out);
    if (!file.ok()) return fail(CoreError::arrow(file.status().message()));
    auto writer = arrow::ipc::MakeFileWriter(*file, batch->schema());
    if (!writer.ok() || !(*writer)->WriteRecordBatch(*batch).ok() || !(*writer)->Close().ok())
      return fail(CoreError::arrow("IPC write failed"));
    for (const auto& h : hits)
      std::printf("hit %s %llu %.6f\n", name(h.file).c_str(), static_cast<unsigned long long>(h.row_id), h.distance);
    return {};
  }
  print("vector", hits);
  o.top_k = 10;
  o.hybrid = search::HybridConfig{std::nullopt, "needle", {"chunk_text"}, 0.5f, false};
  FX_ASSIGN_OR_RETURN(hits, search::search(rt, *catalog, store, kIdent, q, "embedding", kDim, o));
  print("hybrid", hits);
  std::vector<search::ModalQuery> mq{{"embedding", q, 0.7f, 0}, {"embedding", vec_of(rng, 5), 0.3f, 0}};
  FX_ASSIGN_OR_RETURN(hits, search::search_multimodal(rt, *catalog, store, kIdent, mq, 10, {}));
  print("multimodal", hits);
  const std::vector<std::string> cols{"chunk_text"};
  FX_ASSIGN_OR_RETURN(hits, search::search_text(*catalog, store, kIdent, "needle topic3", 10, cols, std::nullopt));
  print("text", hits);
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: fenwix_search_tool build|search|fetch ROOT [OUT]\n");
    return 2;
  }
  const std::string cmd = argv[1], root = argv[2];
  auto store = store::store_from_url(root);
  if (!store) {
    std::fprintf(stderr, "%s\n", store.error().to_string().c_str());
    return 1;
  }
  Status st;
  if (cmd == "build") {
    // Two builds (local and S3) must give the same graphs, so that their
    // approximate hits can be compared: fixed levels, nodes inserted in order.
    tbb::task_arena serial(1);
    serial.execute([&] {
      index::seed_level_generator(11);
      st = build(*store, root);
    });
  }
  else if (cmd == "search") st = run_search(*store, root, nullptr);
  else if (cmd == "fetch" && argc == 4) st = run_search(*store, root, argv[3]);
  else return 2;
  if (!st) {
    std::fprintf(stderr, "%s\n", st.error().to_string().c_str());
    return 1;
  }
  return 0;
}
