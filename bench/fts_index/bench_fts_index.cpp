// Indexing throughput, index size and peak memory of the full-text engine's
// IndexWriter against Xapian and SQLite FTS5, on one shared corpus. Every
// engine gets the same space-joined tokens and keeps the same things: term
// frequencies, positions and document lengths of one text field, and no
// stored text (Xapian: no document data; FTS5: a contentless table with
// detail=full). Each engine runs in a child process of its own, so its peak
// memory is its own; the clock covers every add and the final commit.
//   bench_fts_index [--quick] [--corpus zipf|man] [--man-list FILE]
//                   [--dump FILE] [--threads N] [--only ENGINE]
// The last line of output is one JSON object.
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xapian.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/panic.h"
#include "corpus.h"
#include "sorvane/index/index.h"
#include "sorvane/indexer/index_writer.h"

using namespace sorvane;
using Clock = std::chrono::steady_clock;

namespace {

// The same in-memory budget per indexing thread for ours, for Lucene's RAM
// buffer (peers.py) and for FTS5's pending-terms hash, so flush frequency is
// comparable.
constexpr uint64_t kPerThreadBudget = 512ull << 20;

struct Run {
  double seconds = 0;
  uint64_t index_bytes = 0;
  uint64_t peak_rss_bytes = 0;  // the child's peak above its resident set at start
  size_t threads = 1;
  size_t segments = 0;
};

uint64_t status_kb(const char* key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(key, 0) == 0) return std::stoull(line.substr(std::strlen(key)));
  return 0;
}

// Runs `body` in a child process and returns what it measured. The child
// resets its peak resident set first: after fork it would start from the
// parent's peak, corpus generation included.
Run in_child(const std::function<Run()>& body) {
  int fds[2];
  FX_ASSERT(pipe(fds) == 0, "pipe");
  const pid_t pid = fork();
  FX_ASSERT(pid >= 0, "fork");
  if (pid == 0) {
    close(fds[0]);
    { std::ofstream("/proc/self/clear_refs") << "5"; }
    const uint64_t base = status_kb("VmRSS:");
    Run r = body();
    const uint64_t hwm = status_kb("VmHWM:");
    r.peak_rss_bytes = (hwm > base ? hwm - base : 0) * 1024;
    FX_ASSERT(write(fds[1], &r, sizeof r) == ssize_t(sizeof r), "write");
    _exit(0);
  }
  close(fds[1]);
  Run r;
  const ssize_t got = read(fds[0], &r, sizeof r);
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  FX_ASSERT(got == ssize_t(sizeof r) && WIFEXITED(status) && WEXITSTATUS(status) == 0, "engine child failed");
  return r;
}

Schema body_schema() {
  SchemaBuilder b;
  TextOptions body;  // indexed with frequencies, positions and norms; not stored
  body.indexing = TextFieldIndexing{RecordOption::Position, true, "default"};
  FX_ASSERT(b.add_field({"body", FieldType::text(body)}).has_value(), "body");
  return std::move(b).build();
}

Run ours(const std::vector<std::string>& texts, size_t cpus) {
  Index index = Index::create_in_ram(body_schema());
  const WriterThreads plan = compute_num_threads(cpus, kPerThreadBudget * cpus);
  auto w = IndexWriter::create_with_cpus(index, kPerThreadBudget * plan.num_threads, cpus);
  FX_ASSERT(w.has_value(), "writer: {}", w.error().to_string());
  const auto t0 = Clock::now();
  for (const std::string& t : texts) {
    Document doc;
    doc.add_field_value(0, OwnedValue::str(t));
    FX_ASSERT(w->add_document(std::move(doc)).has_value(), "add");
  }
  auto committed = w->commit();
  FX_ASSERT(committed.has_value(), "commit: {}", committed.error().to_string());
  Run r;
  r.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  r.threads = w->num_threads();
  auto meta = load_metas(index.directory(), index.inventory()).value();
  r.segments = meta.segments.size();
  for (const SegmentMeta& s : meta.segments)
    for (const std::string& f : s.list_files())
      if (auto slice = index.directory().open_read(f)) r.index_bytes += slice->len();
  return r;
}

uint64_t dir_bytes(const std::filesystem::path& dir) {
  uint64_t n = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir))
    if (e.is_regular_file()) n += e.file_size();
  return n;
}

// Xapian's glass backend on a RAM-backed folder without fsync, the closest
// it has to the others' in-memory stores.
Run xapian(const std::vector<std::string>& texts, const std::filesystem::path& dir) {
  std::filesystem::remove_all(dir);
  Run r;
  {
    Xapian::WritableDatabase db(dir.string(), Xapian::DB_CREATE_OR_OVERWRITE | Xapian::DB_BACKEND_GLASS |
                                                  Xapian::DB_NO_SYNC);
    Xapian::TermGenerator tg;
    const auto t0 = Clock::now();
    for (const std::string& t : texts) {
      Xapian::Document doc;
      tg.set_document(doc);
      tg.index_text(t);
      db.add_document(doc);
    }
    db.commit();
    r.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    FX_ASSERT(db.get_doccount() == texts.size(), "xapian count");
  }
  r.index_bytes = dir_bytes(dir);
  r.segments = 1;
  std::filesystem::remove_all(dir);
  return r;
}

Run fts5(const std::vector<std::string>& texts) {
  sqlite3* db = nullptr;
  FX_ASSERT(sqlite3_open(":memory:", &db) == SQLITE_OK, "sqlite");
  FX_ASSERT(sqlite3_exec(db, "CREATE VIRTUAL TABLE t USING fts5(body, content='', detail=full)", nullptr, nullptr,
                         nullptr) == SQLITE_OK,
            "fts5: {}", sqlite3_errmsg(db));
  // The same in-memory budget as ours: FTS5 flushes its pending-terms hash
  // to a new segment when it outgrows `hashsize` (1 MiB by default).
  const std::string hashsize =
      fmt::format("INSERT INTO t(t, rank) VALUES('hashsize', {})", kPerThreadBudget);
  FX_ASSERT(sqlite3_exec(db, hashsize.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK,
            "fts5 hashsize: {}", sqlite3_errmsg(db));
  sqlite3_stmt* ins = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO t(rowid, body) VALUES (?, ?)", -1, &ins, nullptr);
  const auto t0 = Clock::now();
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  for (size_t d = 0; d < texts.size(); ++d) {
    sqlite3_bind_int64(ins, 1, int64_t(d) + 1);
    sqlite3_bind_text(ins, 2, texts[d].data(), int(texts[d].size()), SQLITE_STATIC);
    FX_ASSERT(sqlite3_step(ins) == SQLITE_DONE, "fts5 insert: {}", sqlite3_errmsg(db));
    sqlite3_reset(ins);
  }
  FX_ASSERT(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK, "commit");
  Run r;
  r.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  sqlite3_finalize(ins);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "SELECT page_count * page_size FROM pragma_page_count, pragma_page_size", -1, &st, nullptr);
  if (sqlite3_step(st) == SQLITE_ROW) r.index_bytes = uint64_t(sqlite3_column_int64(st, 0));
  sqlite3_finalize(st);
  sqlite3_close(db);
  r.segments = 1;
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  bool quick = false;
  std::string kind = "zipf", man_list, dump, only;
  size_t cpus = available_cpus();
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&] {
      FX_ASSERT(i + 1 < argc, "{} needs a value", a);
      return std::string(argv[++i]);
    };
    if (a == "--quick") quick = true;
    else if (a == "--corpus") kind = next();
    else if (a == "--man-list") man_list = next();
    else if (a == "--dump") dump = next();
    else if (a == "--threads") cpus = std::stoul(next());
    else if (a == "--only") only = next();  // one engine, in this process (profiling)
    else FX_PANIC("unknown argument {}", a);
  }
  const auto c0 = Clock::now();
  const fts_bench::Corpus corpus = fts_bench::load_corpus(kind, quick ? 100'000 : 1'000'000, man_list);
  std::vector<std::string> texts(corpus.docs.size());
  for (size_t d = 0; d < texts.size(); ++d) texts[d] = corpus.text(d);
  if (!dump.empty()) corpus.write_lines(dump);
  std::fprintf(stderr, "%s corpus: %zu documents, %llu tokens in %.1f s\n", kind.c_str(), texts.size(),
               static_cast<unsigned long long>(corpus.total_tokens()),
               std::chrono::duration<double>(Clock::now() - c0).count());

  const std::filesystem::path xdir =
      std::filesystem::path(std::filesystem::exists("/dev/shm") ? "/dev/shm" : "/tmp") /
      fmt::format("fts_index_xapian_{}", getpid());
  if (!only.empty()) {
    const Run r = only == "ours" ? ours(texts, cpus) : only == "xapian" ? xapian(texts, xdir) : fts5(texts);
    std::fprintf(stderr, "%s: %.0f docs/s\n", only.c_str(), double(texts.size()) / r.seconds);
    return 0;
  }
  struct Engine {
    std::string name, stores;
    Run run;
  };
  std::vector<Engine> engines = {
      {"ours", "frequencies, positions, one-byte norms", in_child([&] { return ours(texts, 1); })},
      {"ours_all_cores", "frequencies, positions, one-byte norms", in_child([&] { return ours(texts, cpus); })},
      {"xapian", "wdf, positions, document lengths (glass)", in_child([&] { return xapian(texts, xdir); })},
      {"fts5", "detail=full (positions), column sizes; contentless", in_child([&] { return fts5(texts); })},
  };
  const double n = double(texts.size());
  std::string json = fmt::format("{{\"benchmark\": \"fts_index\", \"corpus\": \"{}\", \"docs\": {}, \"tokens\": {}, \"engines\": {{",
                                 kind, texts.size(), corpus.total_tokens());
  for (size_t i = 0; i < engines.size(); ++i) {
    const Engine& e = engines[i];
    std::fprintf(stderr, "%-15s %2zu thread(s) %9.0f docs/s  %7.1f MB index  %7.1f MB peak  %zu segment(s)\n",
                 e.name.c_str(), e.run.threads, n / e.run.seconds, double(e.run.index_bytes) / 1e6,
                 double(e.run.peak_rss_bytes) / 1e6, e.run.segments);
    json += fmt::format(
        "{}\"{}\": {{\"docs_per_s\": {:.0f}, \"seconds\": {:.3f}, \"threads\": {}, \"index_bytes\": {}, "
        "\"peak_rss_bytes\": {}, \"segments\": {}, \"stores\": \"{}\"}}",
        i ? ", " : "", e.name, n / e.run.seconds, e.run.seconds, e.run.threads, e.run.index_bytes,
        e.run.peak_rss_bytes, e.run.segments, e.stores);
  }
  const double ours_s = engines[0].run.seconds;
  json += fmt::format("}}, \"ratios\": {{\"index_docs_per_s_vs_xapian\": {:.2f}, \"index_docs_per_s_vs_fts5\": {:.2f}}}}}",
                      engines[2].run.seconds / ours_s, engines[3].run.seconds / ours_s);
  std::printf("%s\n", json.c_str());
  return 0;
}
