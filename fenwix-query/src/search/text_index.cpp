#include "text_index.h"

#include <algorithm>
#include <cstring>

#include <arrow/api.h>
#include <fmt/format.h>

#include "common/json.h"
#include "common/panic.h"
#include "fenwix/query/text/tokenizer.h"
#include "internal.h"

namespace fenwix::query::search {
namespace {

// Length-prefixed, so that no two lists of names give one text.
void append_field(std::string& out, std::string_view s) {
  fmt::format_to(std::back_inserter(out), "{}:{}", s.size(), s);
}

struct CachedStats {
  std::vector<std::uint8_t> blob;
  text::Bm25Stats stats;
};

std::uint64_t stats_bytes(const CachedStats& c) {
  std::uint64_t n = c.blob.size() + 64;
  for (const auto& [t, f] : c.stats.df) n += t.size() + 48;
  return n;
}

}  // namespace

std::shared_ptr<TextTermIndex> build_text_term_index(const arrow::RecordBatch& aligned,
                                                     std::span<const std::string> text_columns) {
  auto index = std::make_shared<TextTermIndex>();
  const std::int64_t rows = aligned.num_rows();
  FX_ASSERT(rows <= kMaxIndexedRows, "{} rows", rows);
  index->doc_len.assign(static_cast<std::size_t>(rows), 0);
  index->column_names = aligned.schema()->field_names();
  for (const auto& name : text_columns) {
    auto f = aligned.schema()->GetFieldByName(name);
    if (f && f->type()->id() == arrow::Type::STRING) index->has_text_column = true;
  }
  // Terms are numbered as first met, so a row's terms sort and count as
  // numbers; each occurrence is looked up once, as the scan counts it.
  std::vector<std::uint32_t> ids;
  std::string piece;
  for (std::int64_t row = 0; row < rows; ++row) {
    const std::string text = row_text(&aligned, row, text_columns);
    if (text.empty()) continue;
    ids.clear();
    std::size_t pos = 0;
    while (text::next_term_piece(text, pos, piece)) {
      auto it = index->term_ids.find(std::string_view(piece));
      if (it == index->term_ids.end()) {
        FX_ASSERT(index->postings.size() < UINT32_MAX, "{} terms", index->postings.size());
        it = index->term_ids.emplace(piece, static_cast<std::uint32_t>(index->postings.size())).first;
        index->postings.emplace_back();
      }
      ids.push_back(it->second);
    }
    index->doc_len[static_cast<std::size_t>(row)] = ids.size();
    std::sort(ids.begin(), ids.end());
    for (std::size_t i = 0; i < ids.size();) {
      std::size_t j = i + 1;
      while (j < ids.size() && ids[j] == ids[i]) ++j;
      // The scan counts occurrences in a u32, wrapping alike.
      index->postings[ids[i]].push_back({static_cast<std::uint32_t>(row), static_cast<std::uint32_t>(j - i)});
      i = j;
    }
  }
  std::uint64_t bytes = 256 + index->doc_len.size() * 8;
  for (const auto& [t, id] : index->term_ids) bytes += t.size() + 64;
  for (const auto& p : index->postings) bytes += 24 + p.capacity() * sizeof(p[0]);
  for (const auto& c : index->column_names) bytes += c.size() + 32;
  index->bytes = bytes;
  return index;
}

std::string text_term_index_kind(std::span<const std::string> text_columns,
                                 std::span<const catalog::IcebergField> schema) {
  std::string kind = "text-terms:";
  fmt::format_to(std::back_inserter(kind), "{};", text_columns.size());
  for (const auto& c : text_columns) append_field(kind, c);
  fmt::format_to(std::back_inserter(kind), "|{};", schema.size());
  for (const auto& f : schema) {
    fmt::format_to(std::back_inserter(kind), "{},{},", f.id, f.required ? 1 : 0);
    append_field(kind, f.name);
    append_field(kind, f.type);
    append_field(kind,
                 f.initial_default ? common::json::to_string(*f.initial_default) : std::string());
    kind += f.initial_default ? '+' : '-';
  }
  return kind;
}

TextQuery make_text_query(const text::Bm25Stats& stats, std::string_view query) {
  TextQuery q;
  q.terms = text::tokenize_terms(query);
  q.idf.reserve(q.terms.size());
  for (const auto& t : q.terms) q.idf.push_back(stats.idf(t));
  q.avgdl = text::bm25_avgdl(stats);
  return q;
}

void score_text_term_index(const TextTermIndex& index, const TextQuery& query,
                           const std::function<bool(std::uint64_t)>& deleted, std::size_t file,
                           std::vector<TextHit>& hits) {
  if (query.terms.empty()) return;
  // The distinct query terms with their postings, and each query term's
  // place among them.
  std::vector<const std::vector<TextTermIndex::Posting>*> lists;
  std::vector<std::string_view> distinct;
  std::vector<std::size_t> slot(query.terms.size());
  for (std::size_t i = 0; i < query.terms.size(); ++i) {
    const std::string_view t = query.terms[i];
    auto at = std::find(distinct.begin(), distinct.end(), t);
    if (at == distinct.end()) {
      distinct.push_back(t);
      lists.push_back(index.find(t));
      at = distinct.end() - 1;
    }
    slot[i] = static_cast<std::size_t>(at - distinct.begin());
  }
  std::vector<std::size_t> cursor(lists.size(), 0);
  std::vector<std::uint32_t> here(lists.size(), 0);  // tf of each distinct term in the row
  std::vector<std::uint32_t> tf(query.terms.size(), 0);
  for (;;) {
    // The next row holding any term: the least head of the lists.
    std::uint64_t row = UINT64_MAX;
    for (std::size_t d = 0; d < lists.size(); ++d)
      if (lists[d] && cursor[d] < lists[d]->size())
        row = std::min<std::uint64_t>(row, (*lists[d])[cursor[d]].row);
    if (row == UINT64_MAX) break;
    for (std::size_t d = 0; d < lists.size(); ++d) {
      here[d] = 0;
      if (lists[d] && cursor[d] < lists[d]->size() && (*lists[d])[cursor[d]].row == row)
        here[d] = (*lists[d])[cursor[d]++].tf;
    }
    if (deleted && deleted(row)) continue;
    for (std::size_t i = 0; i < tf.size(); ++i) tf[i] = here[slot[i]];
    const float score = text::bm25_score_counts(query.avgdl, index.doc_len[row], tf, query.idf);
    if (score > 0.0f) hits.push_back({row, -score, file});
  }
}

std::shared_ptr<const text::Bm25Stats> load_bm25_stats_cached(store::Store& store,
                                                              const std::string& key) {
  auto blob = text::read_bm25_stats_blob(store, key);
  if (!blob) return std::make_shared<const text::Bm25Stats>();
  const CacheKey ck = CacheKey::make("bm25-stats", key, blob->size());
  if (auto hit = cache_get_as<CachedStats>(ck);
      hit && hit->blob.size() == blob->size() &&
      (blob->size() == 0 || std::memcmp(hit->blob.data(), blob->data(), blob->size()) == 0))
    return std::shared_ptr<const text::Bm25Stats>(hit, &hit->stats);
  auto stats = text::decode_bm25_stats_logged(blob->span(), key);
  if (!stats) return std::make_shared<const text::Bm25Stats>();
  auto entry = std::make_shared<CachedStats>();
  entry->blob.assign(blob->data(), blob->data() + blob->size());
  entry->stats = std::move(*stats);
  cache_put(ck, entry, stats_bytes(*entry));
  return std::shared_ptr<const text::Bm25Stats>(entry, &entry->stats);
}

std::shared_ptr<const text::Bm25Stats> load_table_bm25_stats(store::Store& store,
                                                             const catalog::LoadedTable& table) {
  if (auto it = table.properties.find("fenwix.bm25.stats-path"); it != table.properties.end())
    return load_bm25_stats_cached(store, full_location(table, it->second));
  const std::string key = full_location(table, std::string(text::kBm25StatsKey));
  auto stats = load_bm25_stats_cached(store, key);
  // Empty statistics are what a missing object gives: only then is the
  // store root's object looked for.
  if (stats->num_docs == 0 && key != text::kBm25StatsKey && !store.exists(key).value_or(true))
    return load_bm25_stats_cached(store, std::string(text::kBm25StatsKey));
  return stats;
}

}  // namespace fenwix::query::search
