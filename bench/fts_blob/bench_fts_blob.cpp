// Per-file full-text blobs: ours (build_fts_index, then open_fts_index and
// search_fts_blob) against SQLite FTS5 (one in-memory database per file,
// sqlite3_serialize'd as its blob, sqlite3_deserialize'd to query) on the
// same texts (the shared seeded Zipf corpus) and queries (two words of one
// row of each file). Single thread; each phase is timed over every file,
// both sides file by file in turn, the best of three passes kept.
//   bench_fts_blob FILES ROWS
// Prints one JSON object.
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <arrow/api.h>
#include <fmt/format.h>

#include "common/panic.h"
#include "corpus.h"
#include "fenwix/fts/fts.h"

using Clock = std::chrono::steady_clock;

namespace {

constexpr std::uint64_t kTopK = 10;

std::shared_ptr<arrow::RecordBatch> batch_of(const std::vector<std::string>& texts, std::size_t from,
                                             std::size_t rows) {
  arrow::StringBuilder b;
  for (std::size_t i = from; i < from + rows; ++i) FX_ASSERT(b.Append(texts[i]).ok(), "append");
  std::shared_ptr<arrow::Array> a;
  FX_ASSERT(b.Finish(&a).ok(), "finish");
  return arrow::RecordBatch::Make(arrow::schema({arrow::field("text", arrow::utf8())}),
                                  static_cast<std::int64_t>(rows), {a});
}

// FTS5 ranks by bm25() with the same k1 and b; its words are ORed, as our
// default query is a disjunction, and quoted so that none reads as syntax.
std::string fts5_match(const std::string& query) {
  std::istringstream in(query);
  std::string out, w;
  while (in >> w) out += (out.empty() ? "\"" : " OR \"") + w + "\"";
  return out;
}

void exec(sqlite3* db, const char* sql) {
  char* err = nullptr;
  FX_ASSERT(sqlite3_exec(db, sql, nullptr, nullptr, &err) == SQLITE_OK, "sqlite: {}", err ? err : "?");
}

// The peer stores what ours stores: the index with positions and document
// lengths, no copy of the texts (contentless), the row id as the rowid.
std::vector<std::uint8_t> fts5_build(const std::vector<std::string>& texts, std::size_t from,
                                     std::size_t rows) {
  sqlite3* db = nullptr;
  FX_ASSERT(sqlite3_open(":memory:", &db) == SQLITE_OK, "open");
  exec(db, "CREATE VIRTUAL TABLE t USING fts5(text, content=''); BEGIN");
  sqlite3_stmt* ins = nullptr;
  FX_ASSERT(sqlite3_prepare_v2(db, "INSERT INTO t(rowid, text) VALUES (?, ?)", -1, &ins, nullptr) == SQLITE_OK,
            "prepare");
  for (std::size_t i = 0; i < rows; ++i) {
    sqlite3_bind_int64(ins, 1, static_cast<sqlite3_int64>(i));
    const std::string& s = texts[from + i];
    sqlite3_bind_text(ins, 2, s.data(), static_cast<int>(s.size()), SQLITE_STATIC);
    FX_ASSERT(sqlite3_step(ins) == SQLITE_DONE, "insert");
    sqlite3_reset(ins);
  }
  sqlite3_finalize(ins);
  exec(db, "COMMIT");
  sqlite3_int64 size = 0;
  unsigned char* image = sqlite3_serialize(db, "main", &size, 0);
  FX_ASSERT(image != nullptr, "serialize");
  std::vector<std::uint8_t> out(image, image + size);
  sqlite3_free(image);
  sqlite3_close(db);
  return out;
}

// Read-only over the blob itself: the peer pays no copy.
std::vector<std::uint64_t> fts5_open_query(const std::vector<std::uint8_t>& blob, const std::string& match) {
  sqlite3* db = nullptr;
  FX_ASSERT(sqlite3_open(":memory:", &db) == SQLITE_OK, "open");
  auto* data = const_cast<unsigned char*>(blob.data());
  const auto n = static_cast<sqlite3_int64>(blob.size());
  FX_ASSERT(sqlite3_deserialize(db, "main", data, n, n, SQLITE_DESERIALIZE_READONLY) == SQLITE_OK,
            "deserialize");
  sqlite3_stmt* q = nullptr;
  FX_ASSERT(sqlite3_prepare_v2(db, "SELECT rowid FROM t WHERE t MATCH ? ORDER BY bm25(t) LIMIT ?", -1, &q,
                               nullptr) == SQLITE_OK,
            "prepare: {}", sqlite3_errmsg(db));
  sqlite3_bind_text(q, 1, match.data(), static_cast<int>(match.size()), SQLITE_STATIC);
  sqlite3_bind_int64(q, 2, static_cast<sqlite3_int64>(kTopK));
  std::vector<std::uint64_t> rows;
  int rc;
  while ((rc = sqlite3_step(q)) == SQLITE_ROW) rows.push_back(static_cast<std::uint64_t>(sqlite3_column_int64(q, 0)));
  FX_ASSERT(rc == SQLITE_DONE, "query: {}", sqlite3_errmsg(db));
  sqlite3_finalize(q);
  sqlite3_close(db);
  return rows;
}

std::vector<std::uint8_t> ours_build(const fenwix::fts::FtsSettings& settings, const arrow::RecordBatch& batch) {
  auto blob = fenwix::fts::build_fts_index(settings, batch);
  FX_ASSERT(blob && *blob, "build_fts_index: {}", blob ? "no blob" : blob.error().to_string());
  const auto& b = **blob;
  return {b->data(), b->data() + b->size()};
}

std::vector<std::uint64_t> ours_open_query(const std::vector<std::uint8_t>& blob, const std::string& query) {
  auto index = fenwix::fts::open_fts_index(blob);
  FX_ASSERT(index, "open_fts_index: {}", index ? "" : index.error().to_string());
  auto hits = fenwix::fts::search_fts_blob(*index, query, kTopK);
  FX_ASSERT(hits, "search_fts_blob: {}", hits ? "" : hits.error().to_string());
  std::vector<std::uint64_t> rows;
  for (const auto& h : *hits) rows.push_back(h.first);
  return rows;
}

// Three passes over every file, ours and the peer's step for each file one
// after the other (so that both meet the same load), the best pass of
// each side kept, in seconds.
template <class Ours, class Peer>
std::pair<double, double> best_of_three(std::size_t files, Ours&& ours, Peer&& peer) {
  double best_ours = 1e300, best_peer = 1e300;
  for (int pass = 0; pass < 3; ++pass) {
    double a = 0, b = 0;
    for (std::size_t f = 0; f < files; ++f) {
      auto t0 = Clock::now();
      ours(f);
      auto t1 = Clock::now();
      peer(f);
      auto t2 = Clock::now();
      a += std::chrono::duration<double>(t1 - t0).count();
      b += std::chrono::duration<double>(t2 - t1).count();
    }
    best_ours = std::min(best_ours, a);
    best_peer = std::min(best_peer, b);
  }
  return {best_ours, best_peer};
}

}  // namespace

int main(int argc, char** argv) {
  FX_ASSERT(argc == 3, "usage: bench_fts_blob FILES ROWS");
  const std::size_t files = std::stoul(argv[1]), rows = std::stoul(argv[2]);
  const fts_bench::Corpus corpus = fts_bench::zipf_corpus(files * rows);
  std::vector<std::string> texts;
  for (std::size_t d = 0; d < corpus.docs.size(); ++d) texts.push_back(corpus.text(d));
  // Two distinct words of one row of each file, each of its distinct words
  // alike: the words users type occur in texts, and are rarely the
  // commonest ones.
  std::mt19937_64 rng(7);
  std::vector<std::string> queries;
  while (queries.size() < files) {
    const std::size_t f = queries.size();
    std::vector<std::uint32_t> words = corpus.docs[f * rows + rng() % rows];
    std::sort(words.begin(), words.end());
    words.erase(std::unique(words.begin(), words.end()), words.end());
    if (words.size() < 2) continue;
    const std::size_t a = rng() % words.size(), b = (a + 1 + rng() % (words.size() - 1)) % words.size();
    queries.push_back(corpus.vocab[words[a]] + " " + corpus.vocab[words[b]]);
  }
  fenwix::fts::FtsSettings settings;
  settings.enabled = true;
  settings.text_columns = {"text"};
  settings.tokenizer = "default";
  std::vector<std::shared_ptr<arrow::RecordBatch>> batches;
  for (std::size_t f = 0; f < files; ++f) batches.push_back(batch_of(texts, f * rows, rows));
  std::vector<std::string> matches;
  for (std::size_t f = 0; f < files; ++f) matches.push_back(fts5_match(queries[f]));

  std::vector<std::vector<std::uint8_t>> ours(files), peer(files);
  const auto [ours_build_s, peer_build_s] = best_of_three(
      files, [&](std::size_t f) { ours[f] = ours_build(settings, *batches[f]); },
      [&](std::size_t f) { peer[f] = fts5_build(texts, f * rows, rows); });
  std::vector<std::vector<std::uint64_t>> ours_hits(files), peer_hits(files);
  const auto [ours_query_s, peer_query_s] = best_of_three(
      files, [&](std::size_t f) { ours_hits[f] = ours_open_query(ours[f], queries[f]); },
      [&](std::size_t f) { peer_hits[f] = fts5_open_query(peer[f], matches[f]); });

  std::uint64_t ours_bytes = 0, peer_bytes = 0;
  for (std::size_t f = 0; f < files; ++f) ours_bytes += ours[f].size(), peer_bytes += peer[f].size();
  // Both rank by BM25 (k1 1.2, b 0.75) over slightly different term splits and
  // length encodings: the share of common top-10 rows shows they answer the
  // same question.
  double overlap = 0;
  std::size_t compared = 0;
  for (std::size_t f = 0; f < files; ++f) {
    if (peer_hits[f].empty()) continue;
    const std::set<std::uint64_t> a(ours_hits[f].begin(), ours_hits[f].end());
    std::size_t common = 0;
    for (auto r : peer_hits[f]) common += a.count(r);
    overlap += static_cast<double>(common) / static_cast<double>(peer_hits[f].size());
    ++compared;
  }
  const double n = static_cast<double>(files);
  std::fprintf(stderr,
               "blobs of %zu rows x %zu files\n"
               "  build+pack  ours %8.0f /s   fts5 %8.0f /s\n"
               "  open+query  ours %8.0f /s   fts5 %8.0f /s\n"
               "  bytes/blob  ours %8.0f      fts5 %8.0f\n"
               "  top-10 overlap with fts5 %.3f over %zu queries\n",
               rows, files, n / ours_build_s, n / peer_build_s, n / ours_query_s, n / peer_query_s,
               static_cast<double>(ours_bytes) / n, static_cast<double>(peer_bytes) / n,
               compared ? overlap / static_cast<double>(compared) : 0.0, compared);
  std::printf(
      "{\"files\": %zu, \"rows_per_file\": %zu, \"ours\": {\"blob_builds_per_s\": %.1f, \"open_query_per_s\": "
      "%.1f, \"blob_bytes\": %.1f}, \"fts5\": {\"blob_builds_per_s\": %.1f, \"open_query_per_s\": %.1f, "
      "\"blob_bytes\": %.1f}, \"top10_overlap_vs_fts5\": %.4f}\n",
      files, rows, n / ours_build_s, n / ours_query_s, static_cast<double>(ours_bytes) / n, n / peer_build_s,
      n / peer_query_s, static_cast<double>(peer_bytes) / n, compared ? overlap / static_cast<double>(compared) : 0.0);
  return 0;
}
