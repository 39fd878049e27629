// Text search: every data file's rows ranked by BM25 against the table's
// corpus statistics, or through the file's full-text index when it has one.
#include <algorithm>
#include <deque>
#include <functional>
#include <mutex>
#include <queue>

#include <arrow/api.h>
#include <fmt/format.h>

#include "../store_buffer.h"
#include "common/log.h"
#include "fenwix/file/fts.h"
#include "fenwix/file/layout.h"
#include "fenwix/file/reader.h"
#include "fenwix/fts/fts.h"
#include "fenwix/query/text/tokenizer.h"
#include "internal.h"
#include "text_index.h"

namespace fenwix::query::search {
namespace {

// A file's rows as read, before alignment to the table schema.
struct DecodedRows {
  std::shared_ptr<arrow::RecordBatch> batch;
  bool table_field_ids = false;  // its Parquet field ids are the table's
};

// A file's full-text index, opened once, and the file's row count (none:
// not known without decoding the rows).
struct OpenedFts {
  OpenedFts(fenwix::fts::FtsIndex i, std::optional<std::int64_t> n) : index(std::move(i)), num_rows(n) {}
  fenwix::fts::FtsIndex index;
  std::optional<std::int64_t> num_rows;

  // Each document's row id, read once at the first search: a hit's row is
  // then a lookup rather than a stored-document fetch. Null when the store
  // does not read whole (each hit is then fetched, and fails, as before).
  const fenwix::fts::FtsRowIds* row_ids() const {
    std::call_once(row_ids_once_, [&] {
      if (auto ids = fenwix::fts::read_fts_row_ids(index)) row_ids_ = std::move(*ids);
    });
    return row_ids_ ? &*row_ids_ : nullptr;
  }

 private:
  mutable std::once_flag row_ids_once_;
  mutable std::optional<fenwix::fts::FtsRowIds> row_ids_;
};

// The best `k` distances among the hits so far (k > 0): a file searched
// later adds nothing that scores at or below the k-th, since such a hit
// ranks after k hits already found (ties go to the earlier hit).
class BestDistances {
 public:
  explicit BestDistances(std::uint64_t k) : k_(k) {}
  void add(std::span<const TextHit> hits) {
    for (const TextHit& h : hits) {
      if (heap_.size() < k_) {
        heap_.push(h.distance);
      } else if (total_less(h.distance, heap_.top())) {
        heap_.pop();
        heap_.push(h.distance);
      }
    }
  }
  // The score a later hit must exceed, or the lowest float while fewer than
  // k hits are known or the k-th does not score above 0.
  float score_to_beat() const {
    if (heap_.size() < k_ || !(heap_.top() < 0.0f)) return std::numeric_limits<float>::lowest();
    return -heap_.top();
  }

 private:
  struct Worse {
    bool operator()(float a, float b) const { return total_less(a, b); }
  };
  std::uint64_t k_;
  std::priority_queue<float, std::vector<float>, Worse> heap_;  // the k-th best on top
};

// A file's full-text blob and row count through ranged reads: the footer,
// then the section. A file searched through its index is thus never read
// whole unless its rows are needed (equality deletes match row values).
struct RangedFts {
  std::optional<parquet::Bytes> blob;  // none: the file has no section
  std::int64_t num_rows = 0;
};

Result<RangedFts> fts_by_ranges(store::Store& store, const std::string& key, std::uint64_t size) {
  FX_ASSIGN_OR_RETURN(FileTail tail, read_file_tail(store, key, size));
  const parquet::Bytes footer = to_arrow(tail.bytes);
  RangedFts out;
  FX_ASSIGN_OR_RETURN(out.num_rows, parquet::parquet_num_rows(footer));
  FX_ASSIGN_OR_RETURN(auto offset, parquet::read_parquet_kv(footer, file::kFtsOffsetKey));
  // The section sits just before the footer: one read from its header to the
  // end of the file serves the header and the blob.
  std::optional<FileTail> rest;
  auto read = [&](std::uint64_t start, std::uint64_t len) -> Result<parquet::Bytes> {
    if (!rest && start < tail.start) {
      FX_ASSIGN_OR_RETURN(auto bytes, store.get_range(key, start, size));
      rest = FileTail{size, start, std::move(bytes)};
    }
    FX_ASSIGN_OR_RETURN(auto bytes, (rest ? *rest : tail).range(store, key, start, len));
    return to_arrow(std::move(bytes));
  };
  FX_ASSIGN_OR_RETURN(out.blob, file::read_fts_blob_at(offset, size, read));
  return out;
}

}  // namespace

std::string default_text_column(const catalog::LoadedTable& table) {
  auto has = [&](std::string_view name) {
    return std::any_of(table.schema_fields.begin(), table.schema_fields.end(),
                       [&](const catalog::IcebergField& f) { return f.name == name; });
  };
  return !has("chunk_text") && has("text") ? "text" : "chunk_text";
}

Result<std::vector<SearchHit>> search_text(const catalog::CatalogProvider& catalog,
                                           const std::shared_ptr<store::Store>& store,
                                           const catalog::TableIdent& ident,
                                           std::string_view query, std::uint64_t top_k,
                                           std::span<const std::string> text_columns,
                                           const std::optional<std::string>& partition_filter,
                                           const catalog::TableSnapshot* given) {
  if (text_columns.empty())
    return fail(CoreError::invalid_argument("search_text requires at least one text column"));
  if (top_k > kMaxTopK)
    return fail(CoreError::invalid_argument(
        fmt::format("top_k {} exceeds maximum supported value ({})", top_k, kMaxTopK)));
  // One snapshot: files, deletes and schema of the same table version.
  catalog::TableSnapshot pinned;
  if (given) {
    pinned = *given;
  } else {
    FX_ASSIGN_OR_RETURN(pinned, catalog.load_snapshot(ident));
  }
  const catalog::LoadedTable& table = pinned.table;
  std::vector<catalog::DataFileEntry> files = std::move(pinned.files);
  if (partition_filter) FX_TRY(check_partition_filter(table, files, *partition_filter));
  if (partition_filter)
    std::erase_if(files, [&](const catalog::DataFileEntry& e) {
      return !e.partition_value || *e.partition_value != *partition_filter;
    });
  // The table's statistics serve only files scored by the scan (or its
  // cached term index): a table whose files all carry sections never reads
  // them.
  std::shared_ptr<const text::Bm25Stats> stats_loaded;
  auto stats = [&]() -> const text::Bm25Stats& {
    if (!stats_loaded) stats_loaded = load_table_bm25_stats(*store, table);
    return *stats_loaded;
  };
  std::vector<deletes::EqualityDeleteSet> sets;
  FX_ASSIGN_OR_RETURN(auto listed, std::move(pinned.equality_deletes));
  if (!listed.empty()) {
    FX_ASSIGN_OR_RETURN(sets, deletes::load_equality_deletes(*store, table.location, listed, table.schema_fields));
  }
  const auto terms = text::tokenize_terms(query);
  fenwix::fts::install();
  // Only a table that keeps full-text indexes has files worth a footer read
  // before the whole file.
  const bool fts_table = fenwix::fts::fts_settings_from_properties(table.properties).has_value();
  // With the cache on, each file's texts are indexed once and a query only
  // touches the rows holding its terms; with it off, building an index for
  // one query would cost more than scanning, so every row is scored.
  const bool use_cache = search_cache_capacity() > 0;
  std::optional<TextQuery> text_query_made;
  auto text_query = [&]() -> const TextQuery& {
    if (!text_query_made) text_query_made = use_cache ? make_text_query(stats(), query) : TextQuery{};
    return *text_query_made;
  };
  // The cache key's part that depends on the columns and the schema, made
  // once for every file.
  const std::string index_kind = use_cache ? text_term_index_kind(text_columns, table.schema_fields) : std::string();
  // The query read once for each full-text index schema met (in practice
  // one per table); a deque, so that answers already given stay in place.
  std::deque<std::pair<sorvane::Schema, Result<std::unique_ptr<sorvane::Query>>>> parsed_queries;
  auto parsed_for = [&](const fenwix::fts::FtsIndex& fts) -> const Result<std::unique_ptr<sorvane::Query>>& {
    const sorvane::Schema& schema = fts.index.schema();
    for (const auto& [seen, parsed] : parsed_queries)
      if (seen == schema) return parsed;
    parsed_queries.emplace_back(schema, fenwix::fts::parse_fts_query(fts, query));
    return parsed_queries.back().second;
  };
  std::optional<BestDistances> best;
  if (top_k > 0) best.emplace(top_k);
  std::size_t ranked = 0;  // hits[0, ranked) are in `best`

  std::vector<TextHit> hits;
  bool column_found = false;
  std::vector<std::string> columns_seen;
  for (std::size_t file_at = 0; file_at < files.size(); ++file_at) {
    if (best) {
      best->add(std::span<const TextHit>(hits).subspan(ranked));
      ranked = hits.size();
    }
    const catalog::DataFileEntry& entry = files[file_at];
    const std::string key = full_location(table, entry.file_path);
    const bool cacheable = use_cache && entry.file_size_in_bytes > 0;
    const CacheKey index_key =
        cacheable ? CacheKey::make(index_kind, key, entry.file_size_in_bytes) : CacheKey{};
    std::shared_ptr<const TextTermIndex> index;
    if (cacheable) index = cache_get_as<TextTermIndex>(index_key);
    // A file with a full-text blob is searched through it.
    if (index && top_k > 0 && index->has_fts_blob) index = nullptr;

    // Deletion vectors apply here as in vector search.
    std::optional<deletes::Bitmap> dv;
    if (entry.extension_error) {
      FX_LOG_WARN(kScanner,
                  "fenwix: extension record of '{}' does not decode ({}); its deletion vector is "
                  "unknown — deleted rows may appear",
                  entry.file_path, *entry.extension_error);
    } else if (entry.deletion_vector) {
      FX_ASSIGN_OR_RETURN(dv, deletes::load_deletion_vector(*store, *entry.deletion_vector));
    }
    const bool eq = deletes::any_applicable(sets, entry.sequence_number);

    // The file's bytes, fetched when something needs them.
    parquet::Bytes bytes;
    std::optional<file::VectorFileReader> reader;
    auto fetch = [&]() -> Status {
      if (reader) return {};
      FX_ASSIGN_OR_RETURN(auto raw, store->get(key));
      bytes = std::make_shared<StoreBuffer>(std::move(raw));
      reader.emplace(bytes, "", 0);
      return {};
    };
    // The rows, aligned to the current schema. Files that equality deletes
    // apply to need them on every call (the deletes match row values), so
    // their decoded rows are cached too.
    std::shared_ptr<arrow::RecordBatch> batch;
    auto load_batch = [&]() -> Status {
      if (batch) return {};
      const bool keep = cacheable && eq;
      const CacheKey rows_key = keep ? CacheKey::make("text-rows", key, entry.file_size_in_bytes) : CacheKey{};
      std::shared_ptr<const DecodedRows> rows;
      if (keep) rows = cache_get_as<DecodedRows>(rows_key);
      if (!rows) {
        FX_TRY(fetch());
        FX_ASSIGN_OR_RETURN(auto data, reader->read_vectors());
        auto decoded = std::make_shared<DecodedRows>(DecodedRows{std::move(data.batch), data.table_field_ids});
        if (keep && static_cast<std::uint64_t>(bytes->size()) == entry.file_size_in_bytes)
          cache_put(rows_key, decoded, entry.file_size_in_bytes);
        rows = std::move(decoded);
      }
      FX_ASSIGN_OR_RETURN(batch,
                          align_batch_to_schema(rows->batch, table.schema_fields, rows->table_field_ids));
      if (columns_seen.empty()) columns_seen = batch->schema()->field_names();
      return {};
    };
    auto deleted = [&](std::uint64_t row) {
      if (dv && (row > UINT32_MAX || dv->contains(static_cast<std::uint32_t>(row)))) return true;
      return eq && deletes::row_is_equality_deleted(sets, *batch, static_cast<std::int64_t>(row),
                                                    entry.sequence_number);
    };
    std::function<bool(std::uint64_t)> deleted_or_null;
    if (dv || eq) deleted_or_null = deleted;

    if (index) {
      // Equality deletes are matched against the rows' values.
      if (eq) FX_TRY(load_batch());
      column_found = column_found || index->has_text_column;
      if (columns_seen.empty()) columns_seen = index->column_names;
      score_text_term_index(*index, text_query(), deleted_or_null, file_at, hits);
      continue;
    }
    // Full-text path. An opened index stays in the cache: later searches of
    // the file read nothing.
    bool served = false;
    if (top_k > 0) {
      const CacheKey fts_key =
          cacheable ? CacheKey::make("fts-index", key, entry.file_size_in_bytes) : CacheKey{};
      std::shared_ptr<const OpenedFts> opened;
      if (cacheable) opened = cache_get_as<OpenedFts>(fts_key);
      if (!opened) {
        std::optional<parquet::Bytes> blob;
        std::optional<std::int64_t> num_rows;
        bool located = false;
        if (fts_table) {
          std::uint64_t size = entry.file_size_in_bytes;
          if (size == 0) {
            auto measured = store->size(key);
            size = measured ? *measured : 0;
          }
          // Any failure here is met again, and answered as always, by the
          // whole-file read below.
          auto ranged = fts_by_ranges(*store, key, size);
          if (ranged) {
            located = true;
            blob = std::move(ranged->blob);
            num_rows = ranged->num_rows;
          }
        }
        if (!located) {
          FX_TRY(fetch());
          auto found = reader->read_fts_blob();
          if (found && *found) blob = std::move(**found);
          if (auto n = parquet::parquet_num_rows(bytes)) num_rows = *n;
        }
        if (blob) {
          auto index = fenwix::fts::open_fts_index(parquet::as_span(*blob));
          if (!index) {
            FX_LOG_WARN(kScanner, "fenwix: FTS blob corrupt for '{}': {}", entry.file_path,
                        index.error().to_string());
          } else {
            auto made = std::make_shared<OpenedFts>(std::move(*index), num_rows);
            const bool exact = located || static_cast<std::uint64_t>(bytes->size()) == entry.file_size_in_bytes;
            // With the row ids it will hold (8 bytes a document).
            const std::uint64_t documents = static_cast<std::uint64_t>(std::max<std::int64_t>(num_rows.value_or(0), 0));
            const std::uint64_t held = made->index.memory_bytes + 8 * documents;
            if (cacheable && exact) cache_put(fts_key, made, held);
            opened = std::move(made);
          }
        }
      }
      if (opened) {
        // Rows that deletes may drop are asked for three times over; a file
        // without deletes needs only its best top_k, and only those that
        // beat the k-th hit found so far.
        const std::uint64_t wide = top_k > UINT64_MAX / 3 ? UINT64_MAX : top_k * 3;
        const bool may_drop = dv.has_value() || eq;
        const float above = best ? best->score_to_beat() : std::numeric_limits<float>::lowest();
        const auto& parsed = parsed_for(opened->index);
        auto search = [&](std::uint64_t limit, float over) -> Result<std::vector<std::pair<std::uint64_t, float>>> {
          if (!parsed) return fail(parsed.error());
          return fenwix::fts::search_fts_query(opened->index, **parsed, limit, over, opened->row_ids());
        };
        auto found = search(may_drop ? wide : top_k, above);
        std::optional<std::int64_t> num_rows = opened->num_rows;
        if (found && !found->empty()) {
          if (eq || !num_rows) {
            FX_TRY(load_batch());
            num_rows = batch->num_rows();
          }
          // A row past the file's end is dropped: the file's hits are then
          // those of its whole list, exactly as without the narrowing.
          const bool narrowed = !may_drop || above != std::numeric_limits<float>::lowest();
          if (narrowed && std::any_of(found->begin(), found->end(), [&](const auto& hit) {
                return hit.first >= static_cast<std::uint64_t>(*num_rows);
              }))
            found = search(wide, std::numeric_limits<float>::lowest());
        }
        if (!found) {
          // The index opened but cannot answer: its rows are still there to scan.
          FX_LOG_WARN(kScanner, "fenwix: full-text query failed for '{}': {} — scoring by BM25 scan",
                      entry.file_path, found.error().to_string());
        } else {
          served = true;
          column_found = true;
          for (auto [row, score] : *found) {
            if (row >= static_cast<std::uint64_t>(*num_rows)) {
              FX_LOG_WARN(kScanner,
                          "fenwix: full-text hit row {} of '{}' does not exist (file has {} rows); "
                          "dropped",
                          row, entry.file_path, *num_rows);
              continue;
            }
            if (deleted(row)) continue;
            hits.push_back({row, -score, file_at});
          }
        }
      }
    }
    if (served) continue;

    // Scan path.
    FX_TRY(fetch());
    FX_TRY(load_batch());
    if (cacheable && batch->num_rows() <= kMaxIndexedRows) {
      auto built = build_text_term_index(*batch, text_columns);
      auto blob = reader->read_fts_blob();
      built->has_fts_blob = blob && *blob;
      if (static_cast<std::uint64_t>(bytes->size()) == entry.file_size_in_bytes)
        cache_put(index_key, built, built->bytes);
      column_found = column_found || built->has_text_column;
      score_text_term_index(*built, text_query(), deleted_or_null, file_at, hits);
      continue;
    }
    for (const auto& name : text_columns) {
      auto f = batch->schema()->GetFieldByName(name);
      if (f && f->type()->id() == arrow::Type::STRING) column_found = true;
    }
    for (std::int64_t row = 0; row < batch->num_rows(); ++row) {
      if (deleted(static_cast<std::uint64_t>(row))) continue;
      const std::string text = row_text(batch.get(), row, text_columns);
      if (text.empty()) continue;
      const float score = text::bm25_score_text(stats(), terms, text);
      if (score > 0.0f) hits.push_back({static_cast<std::uint64_t>(row), -score, file_at});
    }
  }
  if (!files.empty() && !column_found) {
    std::string wanted, names;
    for (const auto& c : text_columns) wanted += (wanted.empty() ? "" : ", ") + c;
    for (const auto& c : columns_seen) names += (names.empty() ? "" : ", ") + c;
    return fail(CoreError::invalid_argument(fmt::format(
        "text column '{}' is not a string column of any data file of the table (columns: {})",
        wanted, names)));
  }
  // Stable on the append order: files in list order, then hit order.
  std::vector<std::size_t> order(hits.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  const auto first_by_distance = [&](std::size_t a, std::size_t b) {
    const auto ka = total_order_key(hits[a].distance), kb = total_order_key(hits[b].distance);
    return ka < kb || (ka == kb && a < b);
  };
  const std::size_t keep = static_cast<std::size_t>(std::min<std::uint64_t>(top_k, hits.size()));
  std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(keep), order.end(),
                    first_by_distance);
  std::vector<SearchHit> out;
  out.reserve(keep);
  for (std::size_t i = 0; i < keep; ++i) {
    const TextHit& h = hits[order[i]];
    out.push_back({files[h.file].file_path, h.row, h.distance});
  }
  return out;
}

}  // namespace fenwix::query::search
