// bench_search: our side of bench/search. Two commands:
//
//   bench_search build WAREHOUSE BASE.f32 TEXTS.txt N DIM FILES
//     writes N vectors (raw little-endian f32, row after row) with their
//     texts (one per line) as FILES data files of one table and commits them
//     as one snapshot (cosine, f16 vectors, HNSW m 16 / ef_construction 150).
//   bench_search query WAREHOUSE QUERIES.f32 GT.u32 NQ DIM K THREADS EF[,EF...] ROWS_PER_FILE [HYBRID_WORDS.txt]
//     runs the NQ queries through the table search once per ef (after a
//     warm-up pass), THREADS query streams at a time, and prints one JSON
//     line per ef: recall@K against GT (NQ x K global row ids), QPS, p50 and
//     p99 latency. With HYBRID_WORDS (one query text per line) it also times
//     hybrid searches at the first ef.
//
// Global row id of (file, row) = file number x rows per file + row.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <numeric>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <arrow/api.h>
#include <fmt/format.h>
#include <tbb/global_control.h>

#include "fenwix/catalog/commit.h"
#include "fenwix/catalog/hadoop_catalog.h"
#include "fenwix/file/reader.h"
#include "fenwix/file/writer.h"
#include "fenwix/query/search/search.h"
#include "fenwix/store/local_store.h"

using namespace fenwix;
namespace search = fenwix::query::search;

namespace {

std::vector<float> read_f32(const std::string& path, std::size_t count) {
  std::vector<float> v(count);
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f || std::fread(v.data(), 4, count, f) != count) {
    std::fprintf(stderr, "cannot read %s\n", path.c_str());
    std::exit(2);
  }
  std::fclose(f);
  return v;
}

std::vector<std::string> read_lines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

int build(const std::string& warehouse, const std::string& base_path, const std::string& texts_path,
          std::size_t n, std::uint32_t dim, std::size_t files) {
  auto base = read_f32(base_path, n * dim);
  auto texts = read_lines(texts_path);
  if (texts.size() < n) return std::fprintf(stderr, "not enough texts\n"), 2;
  auto store = std::make_shared<store::LocalStore>(warehouse);
  auto catalog = catalog::HadoopCatalog::open(store, warehouse);
  const catalog::TableIdent ident{"default", "table"};
  catalog::CreateTableRequest req;
  req.policy = core::VectorStoragePolicy::new_("embedding", dim, Metric::Cosine);
  req.format_version = 3;
  req.columns = {{"id", "long", true}, {"chunk_text", "string", false}};
  if (auto st = catalog->create_table(ident, req); !st)
    return std::fprintf(stderr, "%s\n", st.error().to_string().c_str()), 1;
  auto table = catalog->load_table(ident).value();
  file::VectorFileWriter w;
  w.policy = req.policy;
  w.index = file::index_build::Hnsw{16, 150, 1000000};
  catalog::SnapshotCommit commit;
  commit.operation = catalog::SnapshotOperation::Append;
  commit.snapshot_id = catalog::now_micros();
  const std::size_t per = n / files;
  const auto t0 = std::chrono::steady_clock::now();
  for (std::size_t f = 0; f < files; ++f) {
    arrow::Int64Builder ids;
    arrow::StringBuilder tb;
    file::Vectors vectors;
    for (std::size_t r = 0; r < per; ++r) {
      const std::size_t g = f * per + r;
      (void)ids.Append(static_cast<std::int64_t>(g));
      (void)tb.Append(texts[g]);
      vectors.emplace_back(base.begin() + static_cast<std::ptrdiff_t>(g * dim),
                           base.begin() + static_cast<std::ptrdiff_t>((g + 1) * dim));
    }
    auto schema = arrow::schema({arrow::field("id", arrow::int64(), false), arrow::field("chunk_text", arrow::utf8())});
    auto batch = arrow::RecordBatch::Make(schema, static_cast<std::int64_t>(per), {*ids.Finish(), *tb.Finish()});
    const file::VectorColumn col{&w.policy, &vectors};
    auto bytes = file::write_multi(w, *batch, {&col, 1});
    if (!bytes) return std::fprintf(stderr, "%s\n", bytes.error().to_string().c_str()), 1;
    const std::string path = fmt::format("{}/data/part-bench-{:05}.parquet", table.location, f);
    (void)store->put(path, store::Bytes::copy((*bytes)->data(), (*bytes)->size()));
    file::VectorFileReader reader(*bytes, "embedding", dim);
    auto footer = reader.footer_offset().value();
    auto header = reader.section_header().value();
    auto centroid = reader.read_centroid().value();
    commit.data_files.push_back(catalog::DataFileEntry::indexed(
        path, per, (*bytes)->size(), centroid.values, centroid.radius, "embedding",
        footer + header.index_offset, header.index_len, dim, {}));
  }
  if (auto id = catalog->commit_snapshot(ident, std::move(commit)); !id)
    return std::fprintf(stderr, "%s\n", id.error().to_string().c_str()), 1;
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("{\"build_s\": %.3f, \"rows_per_file\": %zu}\n", secs, per);
  return 0;
}

struct Timing {
  double qps = 0, p50_ms = 0, p99_ms = 0, recall = 0;
};

int run_queries(const std::string& warehouse, const std::string& q_path, const std::string& gt_path,
          std::size_t nq, std::uint32_t dim, std::size_t k, std::size_t threads,
          const std::vector<std::uint64_t>& efs, const std::string& hybrid_path, std::size_t per) {
  auto qs = read_f32(q_path, nq * dim);
  std::vector<std::uint32_t> gt(nq * k);
  {
    std::FILE* f = std::fopen(gt_path.c_str(), "rb");
    if (!f || std::fread(gt.data(), 4, gt.size(), f) != gt.size()) return 2;
    std::fclose(f);
  }
  std::unique_ptr<tbb::global_control> cap;
  if (threads == 1) cap = std::make_unique<tbb::global_control>(tbb::global_control::max_allowed_parallelism, 1);
  auto store = std::make_shared<store::LocalStore>(warehouse);
  auto catalog = catalog::HadoopCatalog::open(store, warehouse);
  const catalog::TableIdent ident{"default", "table"};
  // One runtime per query stream, as each caller of the module has its own
  // (a single-stream run gets one I/O thread).
  runtime::RuntimeOptions ro;
  ro.io_threads = threads == 1 ? 1 : 0;
  std::vector<std::unique_ptr<runtime::Runtime>> runtimes;
  for (std::size_t t = 0; t < threads; ++t) runtimes.push_back(std::make_unique<runtime::Runtime>(ro));
  std::shared_ptr<store::Store> s = store;
  auto global = [&](const search::SearchHit& h) {
    const auto pos = h.file.rfind("part-bench-");
    const std::size_t f = std::stoul(h.file.substr(pos + 11, 5));
    return f * per + h.row_id;
  };
  auto run = [&](const search::SearchOptions& o, const std::vector<std::string>* texts) -> Timing {
    std::vector<double> lat(nq);
    std::vector<double> rec(nq);
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    const auto t0 = std::chrono::steady_clock::now();
    auto worker = [&](runtime::Runtime& rt) {
      for (std::size_t i; (i = next.fetch_add(1)) < nq;) {
        search::SearchOptions oo = o;
        if (texts) oo.hybrid->text = (*texts)[i % texts->size()];
        std::span<const float> q(qs.data() + i * dim, dim);
        const auto a = std::chrono::steady_clock::now();
        auto hits = search::search(rt, *catalog, s, ident, q, "embedding", dim, oo);
        lat[i] = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - a).count();
        if (!hits) {
          std::fprintf(stderr, "search failed: %s\n", hits.error().to_string().c_str());
          failed = true;
          return;
        }
        std::set<std::uint64_t> truth(gt.begin() + static_cast<std::ptrdiff_t>(i * k),
                                      gt.begin() + static_cast<std::ptrdiff_t>((i + 1) * k));
        std::size_t found = 0;
        for (const auto& h : *hits) found += truth.contains(global(h));
        rec[i] = static_cast<double>(found) / static_cast<double>(k);
      }
    };
    std::vector<std::thread> ts;
    for (std::size_t t = 0; t < threads; ++t) ts.emplace_back(worker, std::ref(*runtimes[t]));
    for (auto& t : ts) t.join();
    if (failed) std::exit(1);
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::sort(lat.begin(), lat.end());
    Timing tm;
    tm.qps = static_cast<double>(nq) / secs;
    tm.p50_ms = lat[nq / 2];
    tm.p99_ms = lat[std::min(nq - 1, nq * 99 / 100)];
    tm.recall = std::accumulate(rec.begin(), rec.end(), 0.0) / static_cast<double>(nq);
    return tm;
  };
  search::SearchOptions o;
  o.top_k = k;
  o.ef_search = efs.front();
  run(o, nullptr);  // warm-up: loads the indexes into the cache
  for (auto ef : efs) {
    o.ef_search = ef;
    auto tm = run(o, nullptr);
    std::printf("{\"ef\": %llu, \"recall\": %.4f, \"qps\": %.1f, \"p50_ms\": %.3f, \"p99_ms\": %.3f}\n",
                static_cast<unsigned long long>(ef), tm.recall, tm.qps, tm.p50_ms, tm.p99_ms);
    std::fflush(stdout);
  }
  if (!hybrid_path.empty()) {
    auto words = read_lines(hybrid_path);
    o.ef_search = efs.front();
    o.hybrid = search::HybridConfig{std::nullopt, "", {"chunk_text"}, 0.5f, false};
    run(o, &words);  // warm-up: decoded rows into the cache
    auto tm = run(o, &words);
    std::printf("{\"hybrid\": true, \"qps\": %.1f, \"p50_ms\": %.3f, \"p99_ms\": %.3f}\n", tm.qps,
                tm.p50_ms, tm.p99_ms);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> a(argv, argv + argc);
  if (argc == 8 && a[1] == "build")
    return build(a[2], a[3], a[4], std::stoul(a[5]), static_cast<std::uint32_t>(std::stoul(a[6])),
                 std::stoul(a[7]));
  if ((argc == 11 || argc == 12) && a[1] == "query") {
    std::vector<std::uint64_t> efs;
    std::size_t pos = 0;
    while (pos < a[9].size()) {
      auto comma = a[9].find(',', pos);
      if (comma == std::string::npos) comma = a[9].size();
      efs.push_back(std::stoull(a[9].substr(pos, comma - pos)));
      pos = comma + 1;
    }
    return run_queries(a[2], a[3], a[4], std::stoul(a[5]), static_cast<std::uint32_t>(std::stoul(a[6])),
                 std::stoul(a[7]), std::stoul(a[8]), efs, argc == 12 ? a[11] : "", std::stoul(a[10]));
  }
  std::fprintf(stderr,
               "usage: bench_search build WAREHOUSE BASE.f32 TEXTS.txt N DIM FILES\n"
               "       bench_search query WAREHOUSE Q.f32 GT.u32 NQ DIM K THREADS EFS ROWS_PER_FILE [WORDS.txt]\n");
  return 2;
}
