// Query classes drawn by document frequency over a Zipf corpus in four
// segments: one term (rare, mid, common), OR of 2, 3 and 5 terms, AND of
// 2, phrases of 2-3 words; top-10 and top-100. Single-thread queries per
// second and p50/p99 latency after a warm-up, for the engine and for
// SQLite FTS5 (ORDER BY bm25(t) LIMIT k) on the same documents; block-WAND
// against the exhaustive top-k; nDCG@10 of the engine's hits against BM25
// over exact lengths. Xapian (BM25Weight(1.2, 0, 1, 0.75, 0)) runs here
// too; --dump-docs and --dump-queries write the corpus and the queries for
// the Python peers (peers.py), which run.sh then joins in.
//   bench_fts_query [--quick] [--corpus zipf|man] [--man-list FILE]
//                   [--dump-docs FILE] [--dump-queries FILE]
#include <sqlite3.h>
#include <unistd.h>
#include <xapian.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/panic.h"
#include "corpus.h"
#include "sorvane/collector/top_docs.h"
#include "sorvane/core/searcher.h"
#include "sorvane/index/index.h"
#include "sorvane/index/segment.h"
#include "sorvane/indexer/segment_writer.h"
#include "sorvane/query/boolean_query.h"
#include "sorvane/query/phrase_query.h"
#include "sorvane/query/term_query.h"

using namespace sorvane;
using Clock = std::chrono::steady_clock;

namespace {

using fts_bench::Corpus;

struct Engine {
  Index index = IndexBuilder().schema(schema()).create_in_ram().value();
  std::shared_ptr<const Searcher> searcher;
  static Schema schema() {
    SchemaBuilder b;
    TextOptions body;
    body.indexing = TextFieldIndexing{RecordOption::Position, true, "default"};
    FX_ASSERT(b.add_field({"body", FieldType::text(body)}).has_value(), "body");
    return std::move(b).build();
  }
  void build(const Corpus& c, size_t segments) {
    std::vector<SegmentReader> readers;
    const size_t per = (c.docs.size() + segments - 1) / segments;
    for (size_t start = 0; start < c.docs.size(); start += per) {
      Segment segment = index.new_segment();
      auto w = SegmentWriter::create(2'000'000'000, segment);
      const size_t end = std::min(c.docs.size(), start + per);
      for (size_t d = start; d < end; ++d) {
        AddOperation op;
        op.opstamp = d;
        op.document.field_values.emplace_back(0, OwnedValue::str(c.text(d)));
        FX_ASSERT(w->add_document(std::move(op)).has_value(), "add");
      }
      FX_ASSERT(std::move(*w).finalize().has_value(), "finalize");
      readers.push_back(SegmentReader::open(Segment(segment).with_max_doc(static_cast<uint32_t>(end - start))).value());
    }
    searcher = Searcher::create(index.schema(), std::move(readers), nullptr).value();
  }
};

struct Q {
  std::string kind;  // one, or, and, phrase
  std::vector<uint32_t> terms;
};

std::unique_ptr<Query> engine_query(const Corpus& c, const Q& q) {
  if (q.kind == "phrase") {
    std::vector<std::pair<uint32_t, Term>> t;
    for (size_t i = 0; i < q.terms.size(); ++i) t.emplace_back(uint32_t(i), term_from_text(0, c.vocab[q.terms[i]]));
    return std::make_unique<PhraseQuery>(std::move(t));
  }
  if (q.kind == "one") return std::make_unique<TermQuery>(term_from_text(0, c.vocab[q.terms[0]]), IndexRecordOption::Freq);
  std::vector<BooleanQuery::Clause> cl;
  for (uint32_t t : q.terms)
    cl.emplace_back(q.kind == "and" ? Occur::Must : Occur::Should,
                    std::make_unique<TermQuery>(term_from_text(0, c.vocab[t]), IndexRecordOption::Freq));
  return std::make_unique<BooleanQuery>(std::move(cl));
}

Xapian::Query xapian_query(const Corpus& c, const Q& q) {
  std::vector<std::string> t;
  for (uint32_t id : q.terms) t.push_back(c.vocab[id]);
  if (q.kind == "one") return Xapian::Query(t[0]);
  const auto op = q.kind == "and" ? Xapian::Query::OP_AND
                  : q.kind == "phrase" ? Xapian::Query::OP_PHRASE
                                       : Xapian::Query::OP_OR;
  return Xapian::Query(op, t.begin(), t.end());
}

std::string fts5_query(const Corpus& c, const Q& q) {
  std::string s;
  const char* sep = q.kind == "and" ? " AND " : q.kind == "phrase" ? " " : " OR ";
  for (size_t i = 0; i < q.terms.size(); ++i) {
    if (i) s += sep;
    s += c.vocab[q.terms[i]];
  }
  return q.kind == "phrase" ? "\"" + s + "\"" : s;
}

// Terms by document-frequency band.
std::vector<uint32_t> band(const Corpus& c, uint32_t lo, uint32_t hi) {
  std::vector<uint32_t> out;
  for (uint32_t t = 0; t < c.df.size(); ++t)
    if (c.df[t] >= lo && c.df[t] <= hi) out.push_back(t);
  FX_ASSERT(!out.empty(), "a band [{}, {}] with terms", lo, hi);
  return out;
}

struct Timing {
  double qps = 0, p50_us = 0, p99_us = 0;
  size_t queries = 0;
};

// With a budget, a peer too slow for the whole class is timed on the first
// queries that fit in it (at least 20, warm-up shortened to match): FTS5
// takes seconds per common-term query over a million documents.
template <class F>
Timing time_queries(size_t n, F&& run, double budget_s = 0) {
  const auto w0 = Clock::now();
  for (size_t i = 0; i < std::min<size_t>(n, 50); ++i) {  // warm-up
    run(i);
    if (budget_s > 0 && std::chrono::duration<double>(Clock::now() - w0).count() > budget_s / 10) break;
  }
  std::vector<double> us;
  const auto t0 = Clock::now();
  for (size_t i = 0; i < n; ++i) {
    const auto a = Clock::now();
    run(i);
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - a).count());
    if (budget_s > 0 && i >= 19 && std::chrono::duration<double>(Clock::now() - t0).count() > budget_s) break;
  }
  const double total = std::chrono::duration<double>(Clock::now() - t0).count();
  std::sort(us.begin(), us.end());
  return {double(us.size()) / total, us[us.size() / 2], us[std::min(us.size() - 1, us.size() * 99 / 100)], us.size()};
}

}  // namespace

int main(int argc, char** argv) {
  bool quick = false;
  std::string kind = "zipf", man_list, dump_docs, dump_queries;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&] {
      FX_ASSERT(i + 1 < argc, "{} needs a value", a);
      return std::string(argv[++i]);
    };
    if (a == "--quick") quick = true;
    else if (a == "--corpus") kind = next();
    else if (a == "--man-list") man_list = next();
    else if (a == "--dump-docs") dump_docs = next();
    else if (a == "--dump-queries") dump_queries = next();
    else FX_PANIC("unknown argument {}", a);
  }
  const size_t per_class = quick ? 200 : 1000;
  std::mt19937 rng(42);
  const Corpus c = fts_bench::load_corpus(kind, quick ? 100'000 : 1'000'000, man_list);
  const size_t num_docs = c.docs.size();
  if (!dump_docs.empty()) c.write_lines(dump_docs);
  Engine engine;
  auto t0 = Clock::now();
  engine.build(c, 4);
  std::fprintf(stderr, "engine indexed %zu docs in %.1f s\n", num_docs,
               std::chrono::duration<double>(Clock::now() - t0).count());

  sqlite3* db = nullptr;
  FX_ASSERT(sqlite3_open(":memory:", &db) == SQLITE_OK, "sqlite");
  sqlite3_exec(db, "CREATE VIRTUAL TABLE t USING fts5(body); BEGIN", nullptr, nullptr, nullptr);
  {
    sqlite3_stmt* ins = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO t(rowid, body) VALUES (?, ?)", -1, &ins, nullptr);
    for (size_t d = 0; d < c.docs.size(); ++d) {
      const std::string s = c.text(d);
      sqlite3_bind_int64(ins, 1, int64_t(d));
      sqlite3_bind_text(ins, 2, s.c_str(), int(s.size()), SQLITE_TRANSIENT);
      sqlite3_step(ins);
      sqlite3_reset(ins);
    }
    sqlite3_finalize(ins);
  }
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);

  // Xapian's glass backend on a RAM-backed folder, without fsync.
  const std::filesystem::path xdir =
      std::filesystem::path(std::filesystem::exists("/dev/shm") ? "/dev/shm" : "/tmp") /
      fmt::format("fts_query_xapian_{}", getpid());
  {
    t0 = Clock::now();
    Xapian::WritableDatabase wdb(xdir.string(), Xapian::DB_CREATE_OR_OVERWRITE | Xapian::DB_BACKEND_GLASS |
                                                    Xapian::DB_NO_SYNC);
    Xapian::TermGenerator tg;
    for (size_t d = 0; d < c.docs.size(); ++d) {
      Xapian::Document doc;
      tg.set_document(doc);
      tg.index_text(c.text(d));
      wdb.add_document(doc);
    }
    wdb.commit();
    std::fprintf(stderr, "xapian indexed %zu docs in %.1f s\n", num_docs,
                 std::chrono::duration<double>(Clock::now() - t0).count());
  }
  Xapian::Database xdb(xdir.string());
  Xapian::Enquire enquire(xdb);
  enquire.set_weighting_scheme(Xapian::BM25Weight(1.2, 0, 1, 0.75, 0));

  const double n = double(num_docs);
  const auto rare = band(c, 2, uint32_t(n * 0.0005) + 5), mid = band(c, uint32_t(n * 0.005), uint32_t(n * 0.02)),
             common = band(c, uint32_t(n * 0.05), uint32_t(n));
  const auto any = band(c, 2, uint32_t(n));
  auto pick = [&](const std::vector<uint32_t>& from) { return from[rng() % from.size()]; };
  std::map<std::string, std::vector<Q>> classes;
  for (size_t i = 0; i < per_class; ++i) {
    classes["term_rare"].push_back({"one", {pick(rare)}});
    classes["term_mid"].push_back({"one", {pick(mid)}});
    classes["term_common"].push_back({"one", {pick(common)}});
    for (int k : {2, 3, 5}) {
      Q q{"or", {}};
      for (int j = 0; j < k; ++j) q.terms.push_back(pick(j == 0 ? common : j == 1 ? mid : any));
      classes[fmt::format("or{}", k)].push_back(q);
    }
    classes["and2"].push_back({"and", {pick(common), pick(mid)}});
    const size_t len = 2 + rng() % 2;
    const std::vector<uint32_t>* dp = &c.docs[rng() % c.docs.size()];
    while (dp->size() <= len) dp = &c.docs[rng() % c.docs.size()];
    const auto& d = *dp;
    const size_t at = rng() % (d.size() - len);
    classes["phrase"].push_back({"phrase", std::vector<uint32_t>(d.begin() + at, d.begin() + at + len)});
  }

  if (!dump_queries.empty()) {
    std::FILE* f = std::fopen(dump_queries.c_str(), "wb");
    FX_ASSERT(f != nullptr, "cannot write {}", dump_queries);
    for (const auto& [name, qs] : classes)
      for (const Q& q : qs) {
        std::string line = name + "\t" + q.kind + "\t";
        for (size_t i = 0; i < q.terms.size(); ++i) line += (i ? " " : "") + c.vocab[q.terms[i]];
        std::fprintf(f, "%s\n", line.c_str());
      }
    FX_ASSERT(std::fclose(f) == 0, "cannot write {}", dump_queries);
  }

  std::string json = "{\"benchmark\": \"fts_query\", \"corpus\": \"" + kind + "\", \"docs\": " +
                     std::to_string(num_docs) + ", \"classes\": {";
  std::vector<double> ratio_fts5, ratio_xapian;
  bool first = true;
  for (const auto& [name, qs] : classes) {
    std::vector<std::unique_ptr<Query>> eq;
    std::vector<std::string> fq;
    std::vector<Xapian::Query> xq;
    for (const Q& q : qs) {
      eq.push_back(engine_query(c, q));
      fq.push_back(fts5_query(c, q));
      xq.push_back(xapian_query(c, q));
    }
    for (size_t k : {10u, 100u}) {
      const TopDocs top = TopDocs::with_limit(k).value();
      const Timing te = time_queries(qs.size(), [&](size_t i) { (void)engine.searcher->search(*eq[i], top); });
      sqlite3_stmt* st = nullptr;
      sqlite3_prepare_v2(db, "SELECT rowid FROM t WHERE t MATCH ? ORDER BY bm25(t) LIMIT ?", -1, &st, nullptr);
      const Timing tf = time_queries(qs.size(), [&](size_t i) {
        sqlite3_bind_text(st, 1, fq[i].c_str(), -1, SQLITE_STATIC);
        sqlite3_bind_int(st, 2, int(k));
        while (sqlite3_step(st) == SQLITE_ROW) {
        }
        sqlite3_reset(st);
      }, 10.0);
      sqlite3_finalize(st);
      const Timing tx = time_queries(qs.size(), [&](size_t i) {
        enquire.set_query(xq[i]);
        (void)enquire.get_mset(0, Xapian::doccount(k));
      });
      ratio_fts5.push_back(te.qps / tf.qps);
      ratio_xapian.push_back(te.qps / tx.qps);
      json += fmt::format(
          "{}\"{}_top{}\": {{\"qps\": {:.0f}, \"p50_us\": {:.1f}, \"p99_us\": {:.1f}, \"fts5_qps\": {:.0f}, "
          "\"fts5_p50_us\": {:.1f}, \"fts5_p99_us\": {:.1f}, \"fts5_queries\": {}, \"xapian_qps\": {:.0f}, \"xapian_p50_us\": {:.1f}, "
          "\"xapian_p99_us\": {:.1f}}}",
          first ? "" : ", ", name, k, te.qps, te.p50_us, te.p99_us, tf.qps, tf.p50_us, tf.p99_us, tf.queries, tx.qps, tx.p50_us,
          tx.p99_us);
      first = false;
      std::fprintf(stderr,
                   "%-12s top%-3zu engine %8.0f q/s p50 %7.1f us p99 %8.1f us | fts5 %7.0f q/s | xapian %7.0f q/s\n",
                   name.c_str(), k, te.qps, te.p50_us, te.p99_us, tf.qps, tx.qps);
    }
  }
  json += "}";

  // Block-WAND against the exhaustive top-10 (3 or more terms).
  double pruned_s = 0, full_s = 0;
  const TopDocs top10 = TopDocs::with_limit(10).value();
  for (const char* cls : {"or3", "or5"}) {
    for (const Q& q : classes[cls]) {
      auto query = engine_query(c, q);
      auto w = query->weight(EnableScoring::enabled(*engine.searcher, engine.searcher->schema())).value();
      auto a = Clock::now();
      (void)engine.searcher->search_with_weight(*w, top10);
      auto b = Clock::now();
      for (const auto& r : engine.searcher->segment_readers()) {
        TopNComputer comp(10);
        (void)w->for_each(r, [&](uint32_t d, float s) { comp.push(s, d); });
        (void)std::move(comp).into_sorted_vec();
      }
      auto e = Clock::now();
      pruned_s += std::chrono::duration<double>(b - a).count();
      full_s += std::chrono::duration<double>(e - b).count();
    }
  }

  // nDCG@10 of OR queries against BM25 over exact lengths.
  double total_len = 0;
  for (const auto& d : c.docs) total_len += double(d.size());
  const double avg = total_len / n;
  double ndcg_sum = 0;
  size_t ndcg_n = 0;
  for (const Q& q : classes["or3"]) {
    if (ndcg_n == 100) break;
    std::vector<double> exact(c.docs.size(), 0.0);
    for (size_t d = 0; d < c.docs.size(); ++d) {
      for (uint32_t t : q.terms) {
        const double tf = double(std::count(c.docs[d].begin(), c.docs[d].end(), t));
        if (tf == 0) continue;
        const double idf = std::log(1 + (n - c.df[t] + 0.5) / (c.df[t] + 0.5));
        exact[d] += idf * 2.2 * tf / (tf + 1.2 * (0.25 + 0.75 * double(c.docs[d].size()) / avg));
      }
    }
    auto hits = engine.searcher->search(*engine_query(c, q), top10).value();
    const size_t per = (c.docs.size() + 3) / 4;
    double dcg = 0, idcg = 0;
    for (size_t r = 0; r < hits.size(); ++r)
      dcg += exact[hits[r].second.segment_ord * per + hits[r].second.doc_id] / std::log2(double(r) + 2);
    std::vector<double> best = exact;
    std::partial_sort(best.begin(), best.begin() + 10, best.end(), std::greater<>());
    for (size_t r = 0; r < 10; ++r) idcg += best[r] / std::log2(double(r) + 2);
    ndcg_sum += idcg > 0 ? dcg / idcg : 1.0;
    ++ndcg_n;
  }
  auto geomean = [](const std::vector<double>& v) {
    double g = 0;
    for (double r : v) g += std::log(r);
    return std::exp(g / double(v.size()));
  };
  json += fmt::format(
      ", \"ratios\": {{\"query_qps_vs_xapian\": {:.2f}, \"query_qps_vs_fts5\": {:.2f}, "
      "\"ndcg10_vs_exact_bm25\": {:.4f}, \"wand_speedup_vs_exhaustive\": {:.2f}}}}}",
      geomean(ratio_xapian), geomean(ratio_fts5), ndcg_sum / double(ndcg_n), full_s / pruned_s);
  sqlite3_close(db);
  std::filesystem::remove_all(xdir);
  std::printf("%s\n", json.c_str());
  return 0;
}
