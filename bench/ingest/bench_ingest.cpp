// Ingest benchmark, our side: open a TableWriter on a fresh table, write the
// rows in batches (one data file each, HNSW built at write time), commit.
//
//   bench_ingest --texts FILE --vectors FILE --rows N --dim D --batch B --out DIR
//                [--bm25] [--profile]
// FILE formats: texts one per line (UTF-8), vectors N x D little-endian f32.
// Prints one JSON object: seconds from opening the writer to the end of the
// commit (data already in memory as Arrow arrays and vectors), rows per
// second, bytes on disk, and with --profile the time spent in each step.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <arrow/api.h>
#include <tbb/global_control.h>
#include <tbb/task_arena.h>
#include <fmt/format.h>

#include "fenwix/catalog/hadoop_catalog.h"
#include "fenwix/file/writer.h"
#include "fenwix/parquet/writer.h"
#include "fenwix/query/writer/table_writer.h"
#include "fenwix/store/local_store.h"
#include "fenwix/vec/parallel.h"

namespace {

using namespace fenwix;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

std::uint64_t dir_bytes(const fs::path& p) {
  std::uint64_t n = 0;
  for (const auto& e : fs::recursive_directory_iterator(p))
    if (e.is_regular_file()) n += e.file_size();
  return n;
}

int fail_with(const std::string& what) {
  std::fprintf(stderr, "bench_ingest: %s\n", what.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string texts_path, vectors_path, out;
  std::size_t rows = 0, dim = 0, batch = 1000;
  bool bm25 = false, profile = false;
  std::size_t threads = 0;
  std::unique_ptr<tbb::global_control> control;
  for (int i = 1; i < argc; ++i) {
    const std::string k = argv[i];
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (k == "--texts") texts_path = next();
    else if (k == "--vectors") vectors_path = next();
    else if (k == "--rows") rows = std::stoul(next());
    else if (k == "--dim") dim = std::stoul(next());
    else if (k == "--batch") batch = std::stoul(next());
    else if (k == "--out") out = next();
    else if (k == "--bm25") bm25 = true;
    else if (k == "--profile") profile = true;
    else if (k == "--threads") threads = std::stoul(next());
    else return fail_with("unknown option " + k);
  }
  std::vector<std::string> texts;
  {
    std::ifstream in(texts_path);
    for (std::string line; texts.size() < rows && std::getline(in, line);) texts.push_back(line);
  }
  if (texts.size() != rows) return fail_with("too few texts");
  std::vector<float> flat(rows * dim);
  {
    std::ifstream in(vectors_path, std::ios::binary);
    in.read(reinterpret_cast<char*>(flat.data()), static_cast<std::streamsize>(flat.size() * 4));
    if (!in) return fail_with("too few vectors");
  }
  // Batches as the Python module hands them over: Arrow columns and one f32
  // vector per row.
  struct Batch {
    std::shared_ptr<arrow::RecordBatch> rb;
    query::Vectors vectors;
  };
  std::vector<Batch> batches;
  for (std::size_t start = 0; start < rows; start += batch) {
    const std::size_t n = std::min(batch, rows - start);
    arrow::StringBuilder t;
    arrow::Int64Builder ids;
    for (std::size_t i = start; i < start + n; ++i) {
      if (!t.Append(texts[i]).ok() || !ids.Append(static_cast<std::int64_t>(i)).ok())
        return fail_with("append");
    }
    std::shared_ptr<arrow::Array> a, b;
    if (!t.Finish(&a).ok() || !ids.Finish(&b).ok()) return fail_with("finish");
    auto schema = arrow::schema({arrow::field("id", arrow::int64()), arrow::field("text", arrow::utf8())});
    Batch x;
    x.rb = arrow::RecordBatch::Make(schema, static_cast<std::int64_t>(n), {b, a});
    x.vectors.resize(n);
    for (std::size_t i = 0; i < n; ++i)
      x.vectors[i].assign(flat.begin() + static_cast<std::ptrdiff_t>((start + i) * dim),
                          flat.begin() + static_cast<std::ptrdiff_t>((start + i + 1) * dim));
    batches.push_back(std::move(x));
  }
  flat = {};

  if (threads > 0) control = std::make_unique<tbb::global_control>(
                        tbb::global_control::max_allowed_parallelism, threads);
  if (profile) {
    // Where one batch's time goes: the steps of a write, one at a time.
    const auto policy = core::VectorStoragePolicy::new_("vector", static_cast<std::uint32_t>(dim), Metric::Cosine);
    file::VectorFileWriter fw;
    fw.policy = policy;
    fw.index = file::index_build::Hnsw{16, 150, 1000000};
    double t_parquet = 0, t_section = 0, t_multi = 0, t_stats = 0, t_put = 0;
    fs::create_directories(out);
    store::LocalStore st(out);
    const std::size_t k = std::min<std::size_t>(batches.size(), 10);
    for (std::size_t i = 0; i < k; ++i) {
      const auto& b = batches[i];
      // The writer's thread rule for the index build: one thread per 250 rows.
      const int want = static_cast<int>(std::clamp<std::size_t>(
          b.vectors.size() / 250, 1, vec::data_parallel_thread_count()));
      tbb::task_arena arena(want);
      auto t = Clock::now();
      auto pq = parquet::write_vector_parquet(policy, *b.rb, b.vectors, {});
      t_parquet += seconds_since(t);
      t = Clock::now();
      Result<std::vector<std::uint8_t>> sec = std::vector<std::uint8_t>{};
      arena.execute([&] { sec = file::build_index_section(policy, b.vectors, b.vectors.size(), 0, fw.index, nullptr); });
      t_section += seconds_since(t);
      t = Clock::now();
      const file::VectorColumn col{&policy, &b.vectors};
      Result<parquet::Bytes> bytes = parquet::Bytes{};
      arena.execute([&] { bytes = file::write_multi(fw, *b.rb, {&col, 1}); });
      t_multi += seconds_since(t);
      if (!pq || !sec || !bytes) return fail_with("profile step failed");
      t = Clock::now();
      const std::string skip[] = {"vector"};
      (void)query::field_stats_json(parquet::as_span(*bytes), skip);
      t_stats += seconds_since(t);
      t = Clock::now();
      if (!st.put(fmt::format("p/{}.parquet", i), store::Bytes::copy((*bytes)->data(), (*bytes)->size())))
        return fail_with("put");
      t_put += seconds_since(t);
    }
    std::printf("{\"profile_batches\": %zu, \"per_batch_s\": {\"parquet_encode\": %.4f, "
                "\"index_section\": %.4f, \"write_multi\": %.4f, \"field_stats\": %.4f, \"put\": %.4f}}\n",
                k, t_parquet / k, t_section / k, t_multi / k, t_stats / k, t_put / k);
    return 0;
  }
  fs::remove_all(out);
  fs::create_directories(out);
  auto store = std::make_shared<store::LocalStore>(out);
  auto catalog = catalog::HadoopCatalog::open(store, fs::absolute(out).string());
  runtime::Runtime rt;

  const auto t0 = Clock::now();
  auto policy = core::VectorStoragePolicy::new_("vector", static_cast<std::uint32_t>(dim), Metric::Cosine);
  auto w = query::TableWriter::new_(policy, {"default", "table"}, catalog, store, 2);
  if (!w) return fail_with(w.error().to_string());
  if (bm25) w->set_bm25_text_column("text");
  double write_s = 0;
  for (const auto& b : batches) {
    const auto tw = Clock::now();
    auto st = w->write_batch(rt, *b.rb, b.vectors);
    if (!st) return fail_with(st.error().to_string());
    write_s += seconds_since(tw);
  }
  const auto tc = Clock::now();
  auto id = query::TableWriter::commit(std::move(*w));
  if (!id) return fail_with(id.error().to_string());
  const double commit_s = seconds_since(tc);
  const double total = seconds_since(t0);
  std::printf(
      "{\"rows\": %zu, \"batch\": %zu, \"files\": %zu, \"seconds\": %.4f, \"rows_per_s\": %.1f, "
      "\"write_s\": %.4f, \"commit_s\": %.4f, \"bytes\": %llu, \"threads\": %zu}\n",
      rows, batch, batches.size(), total, static_cast<double>(rows) / total, write_s, commit_s,
      static_cast<unsigned long long>(dir_bytes(out)), vec::data_parallel_thread_count());
  return 0;
}
