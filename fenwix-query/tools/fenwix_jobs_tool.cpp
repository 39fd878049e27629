// Drives deferred writes and index-job recovery in separate processes for
// the Python checks (a process killed in the middle of a build, two
// processes racing for one job). The table is "default.table" under ROOT (a
// local directory or an object-store URL), opened as the Python module opens
// it: the store and the file-system catalog both rooted at ROOT. Vectors are clustered and come
// from --seed, so every command regenerates the same ones.
//
//   fenwix_jobs_tool write ROOT [--rows N] [--dim D] [--seed S]
//                    [--pause read|index|metadata|hint --paused FILE] [--no-build]
//       one deferred HNSW write, commit, then waits until the job is final;
//       prints {"file": key, "job": id, "metadata": path} after the commit.
//       With --pause the build thread stops for good at that step (reading
//       the data file, storing the indexed file, storing the publication's
//       metadata file, storing its version hint) and FILE is created, so a
//       caller can kill the process there. --no-build: the build never
//       starts (the job stays "queued" for a later recovery).
//   fenwix_jobs_tool recover ROOT [--dim D] [--barrier DIR --peers P --me M]
//       opens a writer, (waits until all P peers opened theirs), recovers
//       the table's jobs and waits until every job is final; prints
//       {"spawned": n, "published": m} (m: builds of this process that
//       published an index).
//   fenwix_jobs_tool search ROOT [--rows N] [--dim D] [--seed S] [--queries Q]
//       prints {"hits": [[[row, distance]...] per query], "status": [...]}:
//       the top 10 of the first Q rows' vectors, and each listed file's index
//       status.
#include <atomic>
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

#include "common/log.h"
#include "fenwix/catalog/hadoop_catalog.h"
#include "fenwix/query/index_jobs/build.h"
#include "fenwix/query/search/search.h"
#include "fenwix/query/writer/table_writer.h"
#include "fenwix/store/from_url.h"
#include "fenwix/store/local_store.h"
#include "tool_support.h"

namespace {

using namespace fenwix;
namespace fs = std::filesystem;
namespace st = core::index_job_status;
const catalog::TableIdent kIdent{"default", "table"};

struct Args {
  std::string cmd, root, barrier, pause, paused;
  int rows = 1500, peers = 1, me = 0, queries = 8;
  std::uint32_t dim = 32;
  unsigned seed = 1;
  bool no_build = false;
};

// A store that stops the build thread for good at one step. Only threads
// other than the main one (the job's) are stopped, so the writer's own
// commit goes through.
class PausingStore final : public store::Store {
 public:
  PausingStore(std::shared_ptr<store::Store> inner, std::string pause, std::string marker)
      : inner_(std::move(inner)), pause_(std::move(pause)), marker_(std::move(marker)),
        main_(std::this_thread::get_id()) {}

  Status validate_key(std::string_view k) const override { return inner_->validate_key(k); }
  Result<bool> lock(std::string_view k) override { return inner_->lock(k); }
  Result<std::optional<store::FencingToken>> lock_with_lease(std::string_view k) override {
    return inner_->lock_with_lease(k);
  }
  Status unlock(std::string_view k) override { return inner_->unlock(k); }
  Status release_lease(std::string_view k, store::FencingToken t) override {
    return inner_->release_lease(k, t);
  }
  Result<bool> renew_lock(std::string_view k) override { return inner_->renew_lock(k); }
  Result<bool> renew_lease(std::string_view k, store::FencingToken t) override {
    return inner_->renew_lease(k, t);
  }
  Result<bool> lease_is_held(std::string_view k, store::FencingToken t) override {
    return inner_->lease_is_held(k, t);
  }
  Result<store::Bytes> get(std::string_view k) override {
    if (pause_ == "read" && std::this_thread::get_id() != main_ && k.starts_with("data/") && k.ends_with(".parquet")) stop_here();
    return inner_->get(k);
  }
  Result<store::Bytes> get_range(std::string_view k, std::uint64_t s, std::uint64_t e) override {
    return inner_->get_range(k, s, e);
  }
  Status put(std::string_view k, store::Bytes data) override {
    before_put(k);
    auto r = inner_->put(k, std::move(data));
    after_put(k);
    return r;
  }
  Result<bool> put_if_absent(std::string_view k, store::Bytes data) override {
    before_put(k);
    auto r = inner_->put_if_absent(k, std::move(data));
    after_put(k);
    return r;
  }
  Result<std::vector<std::string>> list(std::string_view p) override { return inner_->list(p); }
  Result<std::uint64_t> size(std::string_view k) override { return inner_->size(k); }
  Result<bool> exists(std::string_view k) override { return inner_->exists(k); }
  Status delete_(std::string_view k) override { return inner_->delete_(k); }
  Result<std::size_t> remove_stale_temp_files(std::string_view p, std::chrono::seconds a) override {
    return inner_->remove_stale_temp_files(p, a);
  }

 private:
  void before_put(std::string_view k) {
    const bool build = std::this_thread::get_id() != main_;
    if (build && pause_ == "index" && k.find("-ix-") != std::string_view::npos) stop_here();
    if (build && indexed_.load()) {
      if (pause_ == "metadata" && k.ends_with(".metadata.json")) stop_here();
      if (pause_ == "hint" && k.ends_with("version-hint.text")) stop_here();
    }
  }
  void after_put(std::string_view k) {
    if (std::this_thread::get_id() != main_ && k.find("-ix-") != std::string_view::npos)
      indexed_ = true;
  }
  [[noreturn]] void stop_here() {
    std::ofstream(marker_).put('x');
    while (true) std::this_thread::sleep_for(std::chrono::seconds(1));
  }

  std::shared_ptr<store::Store> inner_;
  std::string pause_, marker_;
  std::thread::id main_;
  std::atomic<bool> indexed_{false};
};

std::shared_ptr<arrow::RecordBatch> make_batch(int rows) {
  arrow::StringBuilder text;
  arrow::Int64Builder ids;
  for (int i = 0; i < rows; ++i)
    if (!text.Append(fmt::format("row {}", i)).ok() || !ids.Append(i).ok()) std::abort();
  std::shared_ptr<arrow::Array> a, b;
  if (!text.Finish(&a).ok() || !ids.Finish(&b).ok()) std::abort();
  auto schema = arrow::schema({arrow::field("chunk_text", arrow::utf8()), arrow::field("id", arrow::int64())});
  return arrow::RecordBatch::Make(schema, rows, {a, b});
}

query::Vectors make_vectors(int rows, std::uint32_t dim, unsigned seed) {
  std::mt19937 rng(seed);
  return tools::clustered_vectors(rows, dim, rng, rng, 0.3f);
}

core::VectorStoragePolicy policy(const Args& a) {
  return core::VectorStoragePolicy::new_("embedding", a.dim, Metric::Euclidean);
}

void wait_for_peers(const Args& a) { tools::wait_for_peers(a.barrier, "ready-", a.me, a.peers); }

// Waits on the records, never on a guessed time; false after 5 minutes.
bool wait_until_final(store::Store& s) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
  while (std::chrono::steady_clock::now() < deadline) {
    auto jobs = query::index_jobs::list_index_jobs(s);
    if (!jobs) return false;
    bool all = true;
    for (const auto& j : *jobs)
      all = all && (j.status == st::kSucceeded || j.status == st::kFailed || j.status == st::kCancelled);
    if (all) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

int fail(std::string_view what, const CoreError& e) {
  std::fprintf(stderr, "%.*s: %s\n", static_cast<int>(what.size()), what.data(), e.to_string().c_str());
  return 1;
}

int run(const Args& a) {
  std::shared_ptr<store::Store> store;
  if (a.root.find("://") != std::string::npos) {
    auto s = store::store_from_url(a.root);
    if (!s) return fail("store", s.error());
    store = std::move(*s);
  } else {
    store = std::make_shared<store::LocalStore>(a.root);
  }
  if (a.cmd == "write" && !a.pause.empty()) store = std::make_shared<PausingStore>(store, a.pause, a.paused);
  auto catalog = catalog::HadoopCatalog::open(store, a.root);
  runtime::Runtime rt;
  if (a.no_build) rt.shutdown();  // a task spawned now never runs

  if (a.cmd == "write") {
    auto w = query::TableWriter::new_(policy(a), kIdent, catalog, store, 2);
    if (!w) return fail("open", w.error());
    auto st = w->write_batch_auto_deferred(rt, *make_batch(a.rows), make_vectors(a.rows, a.dim, a.seed));
    if (!st) return fail("write", st.error());
    const std::string file = w->staged().at(0).file_path;
    auto id = query::TableWriter::commit(std::move(*w));
    if (!id) return fail("commit", id.error());
    auto jobs = query::index_jobs::list_index_jobs(*store);
    if (!jobs || jobs->empty()) return std::fprintf(stderr, "no job recorded\n"), 1;
    auto version = catalog->read_current_version(kIdent);
    std::printf("{\"file\": \"%s\", \"job\": \"%s\", \"metadata\": \"%s\"}\n", file.c_str(),
                jobs->front().id.c_str(),
                catalog->metadata_file_path(kIdent, version.value_or(0)).c_str());
    std::fflush(stdout);
    return a.no_build || wait_until_final(*store) ? 0 : 1;
  }
  if (a.cmd == "recover") {
    common::log::CaptureSink logs;
    auto w = query::TableWriter::new_(policy(a), kIdent, catalog, store, 2);
    if (!w) return fail("open", w.error());
    wait_for_peers(a);
    const std::size_t spawned = w->recover_index_jobs(rt);
    if (!wait_until_final(*store)) return std::fprintf(stderr, "jobs did not finish\n"), 1;
    rt.shutdown();  // every build of this process has ended
    int published = 0;
    for (const auto& e : logs.events())
      published += e.message.find("index built for") != std::string::npos ? 1 : 0;
    std::printf("{\"spawned\": %zu, \"published\": %d}\n", spawned, published);
    return 0;
  }
  if (a.cmd == "search") {
    const auto vs = make_vectors(a.rows, a.dim, a.seed);
    query::search::SearchOptions o;
    o.top_k = 10;
    o.ef_search = static_cast<std::uint64_t>(a.rows) + 100;  // the whole graph: exact
    std::string out = "{\"hits\": [";
    for (int q = 0; q < a.queries; ++q) {
      auto hits = query::search::search(rt, *catalog, store, kIdent, vs[q], "embedding", a.dim, o);
      if (!hits) return fail("search", hits.error());
      out += q ? ", [" : "[";
      for (std::size_t i = 0; i < hits->size(); ++i)
        out += fmt::format("{}[{}, {:.6g}]", i ? ", " : "", (*hits)[i].row_id, (*hits)[i].distance);
      out += "]";
    }
    out += "], \"status\": [";
    auto files = catalog->list_files(kIdent, std::nullopt);
    if (!files) return fail("list", files.error());
    for (std::size_t i = 0; i < files->size(); ++i)
      out += fmt::format("{}\"{}\"", i ? ", " : "", catalog::index_status_name((*files)[i].index_status));
    std::printf("%s]}\n", out.c_str());
    return 0;
  }
  std::fprintf(stderr, "unknown command %s\n", a.cmd.c_str());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: fenwix_jobs_tool write|recover|search ROOT [options]\n");
    return 2;
  }
  Args a;
  a.cmd = argv[1];
  a.root = std::string(argv[2]).find("://") != std::string::npos ? std::string(argv[2])
                                                                   : fs::absolute(argv[2]).string();
  for (int i = 3; i < argc; ++i) {
    const std::string k = argv[i];
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (k == "--rows") a.rows = std::atoi(next().c_str());
    else if (k == "--dim") a.dim = static_cast<std::uint32_t>(std::atoi(next().c_str()));
    else if (k == "--seed") a.seed = static_cast<unsigned>(std::atoi(next().c_str()));
    else if (k == "--queries") a.queries = std::atoi(next().c_str());
    else if (k == "--pause") a.pause = next();
    else if (k == "--paused") a.paused = next();
    else if (k == "--barrier") a.barrier = next();
    else if (k == "--peers") a.peers = std::atoi(next().c_str());
    else if (k == "--me") a.me = std::atoi(next().c_str());
    else if (k == "--no-build") a.no_build = true;
    else return std::fprintf(stderr, "unknown option %s\n", k.c_str()), 2;
  }
  return run(a);
}
