// Drives the table writer for the Python checks (outside readers, several
// processes). The table is "default.table" under ROOT (a local directory),
// opened the way the Python module opens it: the store and the file-system
// catalog both rooted at ROOT.
//
//   fenwix_writer_tool write ROOT [--batches N] [--rows R] [--dim D] [--seed S]
//                     [--format V] [--bm25] [--first-id I]
//       writes N batches of R rows (chunk_text, id, score, tag; 768-d f16
//       clustered vectors by default), commits once; prints
//       {"snapshot": id, "metadata": path}.
//   fenwix_writer_tool loop ROOT --iterations K [--rows R] [--dim D] [--seed S]
//                     [--bm25] [--first-id I] [--barrier DIR --peers P --me M]
//       K times: open a writer, (wait until all P peers opened theirs for
//       this round), write one batch, commit; prints
//       {"committed": n, "refused": m, "rows": r, "errors": [...]}.
//   fenwix_writer_tool bm25 ROOT
//       prints {"num_docs": n, "total_tokens": t}.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <arrow/api.h>
#include <fmt/format.h>

#include "fenwix/catalog/hadoop_catalog.h"
#include "fenwix/query/text/bm25.h"
#include "fenwix/query/writer/bm25_update.h"
#include "fenwix/query/writer/table_writer.h"
#include "fenwix/store/local_store.h"
#include "tool_support.h"

namespace {

using namespace fenwix;
namespace fs = std::filesystem;

struct Args {
  std::string cmd, root, barrier;
  int batches = 1, rows = 100, iterations = 1, peers = 1, me = 0;
  std::uint32_t dim = 768;
  unsigned seed = 1;
  int format = 2;
  bool bm25 = false;
  std::int64_t first_id = 0;
};

Result<std::shared_ptr<arrow::RecordBatch>> make_batch(std::int64_t first, int rows, std::mt19937& rng) {
  arrow::StringBuilder text, tag;
  arrow::Int64Builder ids;
  arrow::DoubleBuilder score;
  static const char* words[] = {"alpha", "beta", "gamma", "delta", "river", "stone", "cloud", "ember"};
  for (int i = 0; i < rows; ++i) {
    const std::int64_t id = first + i;
    std::string t = fmt::format("document {} about {} and {}", id, words[rng() % 8], words[rng() % 8]);
    if (!text.Append(t).ok() || !ids.Append(id).ok() ||
        !score.Append(static_cast<double>(id) * 0.5).ok() ||
        !(id % 3 == 0 ? tag.AppendNull() : tag.Append(fmt::format("t{}", id % 7))).ok())
      return core::fail(CoreError::arrow("append failed"));
  }
  std::shared_ptr<arrow::Array> a, b, c, d;
  if (!text.Finish(&a).ok() || !ids.Finish(&b).ok() || !score.Finish(&c).ok() || !tag.Finish(&d).ok())
    return core::fail(CoreError::arrow("finish failed"));
  auto schema = arrow::schema({arrow::field("chunk_text", arrow::utf8()), arrow::field("id", arrow::int64()),
                               arrow::field("score", arrow::float64()), arrow::field("tag", arrow::utf8())});
  return arrow::RecordBatch::Make(schema, rows, {a, b, c, d});
}

query::Vectors make_vectors(int rows, std::uint32_t dim, std::mt19937& rng) {
  std::mt19937 fixed(99);  // the same clusters in every process
  return tools::clustered_vectors(rows, dim, fixed, rng, 0.2f);
}

struct Table {
  std::shared_ptr<store::LocalStore> store;
  std::shared_ptr<catalog::HadoopCatalog> catalog;
};

Table open_table(const std::string& root) {
  Table t;
  t.store = std::make_shared<store::LocalStore>(root);
  t.catalog = catalog::HadoopCatalog::open(t.store, root);
  return t;
}

Result<query::TableWriter> open_writer(const Table& t, const Args& a) {
  auto policy = core::VectorStoragePolicy::new_("embedding", a.dim, Metric::Cosine);
  FX_ASSIGN_OR_RETURN(auto w, query::TableWriter::new_(policy, catalog::TableIdent{"default", "table"},
                                                       t.catalog, t.store,
                                                       static_cast<std::uint8_t>(a.format)));
  if (a.bm25) w.set_bm25_text_column("chunk_text");
  return w;
}

void wait_for_peers(const Args& a, int round) {
  tools::wait_for_peers(a.barrier, fmt::format("{}-", round), a.me, a.peers);
}

std::string json_escape(const std::string& s) {
  std::string o;
  for (char c : s) {
    if (c == '"' || c == '\\') o.push_back('\\');
    if (static_cast<unsigned char>(c) < 0x20) continue;
    o.push_back(c);
  }
  return o;
}

int run(const Args& a) {
  Table t = open_table(a.root);
  runtime::Runtime rt;
  std::mt19937 rng(a.seed);
  if (a.cmd == "write") {
    auto w = open_writer(t, a);
    if (!w) return std::fprintf(stderr, "open: %s\n", w.error().to_string().c_str()), 1;
    for (int b = 0; b < a.batches; ++b) {
      auto batch = make_batch(a.first_id + std::int64_t{b} * a.rows, a.rows, rng);
      if (!batch) return 1;
      auto st = w->write_batch(rt, **batch, make_vectors(a.rows, a.dim, rng));
      if (!st) return std::fprintf(stderr, "write: %s\n", st.error().to_string().c_str()), 1;
    }
    auto id = query::TableWriter::commit(std::move(*w));
    if (!id) return std::fprintf(stderr, "commit: %s\n", id.error().to_string().c_str()), 1;
    auto version = t.catalog->read_current_version({"default", "table"});
    std::printf("{\"snapshot\": %lld, \"metadata\": \"%s\"}\n", static_cast<long long>(*id),
                t.catalog->metadata_file_path({"default", "table"}, version.value_or(0)).c_str());
    return 0;
  }
  if (a.cmd == "loop") {
    int committed = 0, refused = 0;
    std::int64_t rows = 0;
    std::vector<std::string> errors;
    for (int i = 0; i < a.iterations; ++i) {
      auto w = open_writer(t, a);
      if (!w) {
        errors.push_back(w.error().to_string());
        wait_for_peers(a, i);
        continue;
      }
      wait_for_peers(a, i);
      auto batch = make_batch(a.first_id + std::int64_t{i} * a.rows, a.rows, rng);
      if (!batch) return 1;
      auto st = w->write_batch(rt, **batch, make_vectors(a.rows, a.dim, rng));
      if (!st) {
        errors.push_back(st.error().to_string());
        continue;
      }
      auto id = query::TableWriter::commit(std::move(*w));
      if (id) {
        ++committed;
        rows += a.rows;
      } else {
        ++refused;
        errors.push_back(id.error().to_string());
      }
    }
    std::string errs;
    for (const auto& e : errors) errs += (errs.empty() ? "\"" : ", \"") + json_escape(e) + "\"";
    std::printf("{\"committed\": %d, \"refused\": %d, \"rows\": %lld, \"errors\": [%s]}\n", committed,
                refused, static_cast<long long>(rows), errs.c_str());
    return 0;
  }
  if (a.cmd == "bm25") {
    auto loaded = t.catalog->load_table(catalog::TableIdent{"default", "table"});
    if (!loaded) return std::fprintf(stderr, "%s\n", loaded.error().to_string().c_str()), 1;
    auto s = query::text::load_bm25_stats(
        *t.store, query::table_metadata_key(loaded->location, query::text::kBm25StatsKey));
    std::printf("{\"num_docs\": %llu, \"total_tokens\": %llu}\n",
                static_cast<unsigned long long>(s.num_docs),
                static_cast<unsigned long long>(s.total_tokens));
    return 0;
  }
  std::fprintf(stderr, "unknown command %s\n", a.cmd.c_str());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: fenwix_writer_tool write|loop|bm25 ROOT [options]\n");
    return 2;
  }
  Args a;
  a.cmd = argv[1];
  a.root = fs::absolute(argv[2]).string();
  for (int i = 3; i < argc; ++i) {
    const std::string k = argv[i];
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (k == "--batches") a.batches = std::atoi(next().c_str());
    else if (k == "--rows") a.rows = std::atoi(next().c_str());
    else if (k == "--dim") a.dim = static_cast<std::uint32_t>(std::atoi(next().c_str()));
    else if (k == "--seed") a.seed = static_cast<unsigned>(std::atoi(next().c_str()));
    else if (k == "--format") a.format = std::atoi(next().c_str());
    else if (k == "--iterations") a.iterations = std::atoi(next().c_str());
    else if (k == "--first-id") a.first_id = std::atoll(next().c_str());
    else if (k == "--barrier") a.barrier = next();
    else if (k == "--peers") a.peers = std::atoi(next().c_str());
    else if (k == "--me") a.me = std::atoi(next().c_str());
    else if (k == "--bm25") a.bm25 = true;
    else return std::fprintf(stderr, "unknown option %s\n", k.c_str()), 2;
  }
  return run(a);
}
