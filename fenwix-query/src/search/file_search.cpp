// Per-file search: a file's index through a few ranged reads (or the whole
// file), or an exact scan; deleted rows never take a place in the result.
#include <algorithm>
#include <bit>
#include <chrono>
#include <mutex>

#include <arrow/api.h>
#include <fmt/format.h>
#include <tbb/parallel_for.h>

#include "../store_buffer.h"
#include "cache.h"
#include "disk_cache.h"
#include "common/log.h"
#include "fenwix/catalog/commit.h"
#include "fenwix/file/layout.h"
#include "fenwix/file/reader.h"
#include "fenwix/index/hnsw.h"
#include "fenwix/index/hnsw_snapshot.h"
#include "fenwix/index/ivf_pq_snapshot.h"
#include "fenwix/index/vector_index.h"
#include "fenwix/vec/distance.h"
#include "internal.h"

namespace fenwix::query::search {
namespace {

constexpr std::uint64_t kTailBytes = 65536;
// A Parquet footer longer than this is not believed (the length comes from
// the file); such files take the whole-file path.
constexpr std::uint64_t kMaxFooterBytes = std::uint64_t{64} << 20;

struct LoadedIndex {
  index::VectorIndex index;
  std::uint64_t dim = 0;
  std::uint64_t entries = 0;
  // Bytes held in memory for a graph that borrows its vectors from them (0
  // for a memory map, whose pages the operating system keeps or drops).
  std::uint64_t held = 0;
};

// What a cached index costs: what was decoded and what it holds, plus a
// fixed share for a graph searched from a memory map, so the cache also
// bounds how many maps stay open.
constexpr std::uint64_t kMappingCost = 64 * 1024;

std::uint64_t index_bytes(const LoadedIndex& li) {
  const index::VectorIndex& idx = li.index;
  if (const auto* h = std::get_if<index::HnswIndex>(&idx))
    return h->memory_bytes() + li.held + (h->borrowed_vecs && li.held == 0 ? kMappingCost : 0);
  const auto& ivf = std::get<index::IvfPqIndex>(idx);
  std::uint64_t n = 0;
  for (const auto& l : ivf.lists) n += l.size() * 8;
  for (const auto& c : ivf.codes) n += c.size();
  for (const auto& c : ivf.coarse_centroids) n += c.size() * 4;
  return n + 4096;
}

std::shared_ptr<LoadedIndex> wrap_index(index::VectorIndex idx) {
  auto li = std::make_shared<LoadedIndex>();
  if (const auto* h = std::get_if<index::HnswIndex>(&idx)) {
    li->dim = h->dim;
  } else {
    li->dim = std::get<index::IvfPqIndex>(idx).dim;
  }
  li->entries = file::index_entry_count(idx);
  li->index = std::move(idx);
  return li;
}

}  // namespace

Result<FileTail> read_file_tail(store::Store& store, const std::string& key, std::uint64_t size) {
  FileTail t;
  t.size = size;
  t.start = size > kTailBytes ? size - kTailBytes : 0;
  FX_ASSIGN_OR_RETURN(t.bytes, store.get_range(key, t.start, size));
  if (!file::parse_parquet_tail(t.bytes.span())) {
    if (t.bytes.size() < 8) return fail(CoreError::parquet("file too small"));
    const std::uint64_t footer_len = file::load_u32(t.bytes.data() + t.bytes.size() - 8);
    if (footer_len + 8 > size || footer_len > kMaxFooterBytes)
      return fail(CoreError::parquet("footer length overflow"));
    t.start = size - (footer_len + 8);
    FX_ASSIGN_OR_RETURN(t.bytes, store.get_range(key, t.start, size));
  }
  return t;
}

Result<store::Bytes> FileTail::range(store::Store& store, const std::string& key, std::uint64_t at,
                                     std::uint64_t len) const {
  if (at >= start && at - start + len <= bytes.size())
    return bytes.slice(static_cast<std::size_t>(at - start), static_cast<std::size_t>(len));
  return store.get_range(key, at, at + len);
}

namespace {

// A file's primary section where its entry places it: the index blob's
// offset and length and the column's dimension give the 64-byte header and
// the centroid before the blob, and the trailer after it. Nothing when the
// entry does not say (older or foreign entries) or the place cannot be in a
// file of `size` bytes.
std::optional<std::pair<std::uint64_t, std::uint64_t>> entry_section_range(
    const catalog::DataFileEntry& e, std::uint64_t size) {
  if (!e.hnsw_offset || !e.hnsw_len || !e.vector_dim) return std::nullopt;
  const std::uint64_t head = file::kSectionHeaderLen + 4 * std::uint64_t{*e.vector_dim} + 4;
  if (*e.hnsw_offset < head || !file::fits(*e.hnsw_offset, *e.hnsw_len, size) ||
      !file::fits(*e.hnsw_offset + *e.hnsw_len, file::kTrailerLen, size))
    return std::nullopt;
  return std::pair{*e.hnsw_offset - head, *e.hnsw_offset + *e.hnsw_len + file::kTrailerLen};
}

// The header of a section read from [start, start + bytes.size()), checked
// against what the entry says and against the section's own trailer, so a
// stale or wrong entry is never decoded from the wrong bytes.
Result<file::SectionHeader> check_section(const store::Bytes& bytes, std::uint64_t start,
                                          const catalog::DataFileEntry& e) {
  if (bytes.size() < file::kSectionHeaderLen + file::kTrailerLen)
    return fail(CoreError::not_fenwix_file());
  FX_ASSIGN_OR_RETURN(auto h, file::parse_section_header(bytes.span().first(file::kSectionHeaderLen)));
  file::SectionTrailer t;
  std::array<std::uint8_t, 4> found;
  const bool has_trailer = file::parse_section_trailer(
      bytes.span().last(file::kTrailerLen), &t, &found);
  if (h.dim != e.vector_dim || h.centroid_offset != file::kSectionHeaderLen ||
      h.centroid_len != 4 * std::uint64_t{h.dim} + 4 ||
      h.index_offset != file::kSectionHeaderLen + h.centroid_len || h.index_len != e.hnsw_len ||
      !has_trailer || t.section_offset != start || t.section_len != bytes.size())
    return fail(CoreError::invalid_argument("the section does not lie where the entry places it"));
  return h;
}

// The loaded index of a section's bytes. An HNSW graph borrows its vectors
// from the bytes and decodes only its links: over a memory map the
// operating system's page cache decides which vectors stay in memory; bytes
// read into memory are held (and charged) whole. The vectors of an f16
// column are rounded as they are read, as a decoded graph's f16 copy
// would give them, so every graph answers the same wherever its bytes came
// from (see with_f16_copy for the copy). An IVF-PQ index is decoded.
Result<std::shared_ptr<const LoadedIndex>> decode_section(const store::Bytes& section,
                                                          std::uint64_t blob_at,
                                                          const file::SectionHeader& h,
                                                          bool mapped) {
  if (!file::fits(blob_at, h.index_len, section.size()))
    return fail(CoreError::invalid_argument("index blob lies outside the file"));
  const store::Bytes blob = section.slice(static_cast<std::size_t>(blob_at),
                                          static_cast<std::size_t>(h.index_len));
  if (h.kind & 1) {
    FX_ASSIGN_OR_RETURN(auto ivf, index::deserialize_ivf_pq_codebook(blob.span()));
    return wrap_index(index::VectorIndex(std::move(ivf)));
  }
  FX_ASSIGN_OR_RETURN(auto graph, index::deserialize_hnsw_snapshot_borrowing(blob.span(), blob.owner()));
  if (h.precision == 1) index::hnsw_attach_f16_vectors(graph);
  auto li = wrap_index(index::VectorIndex(std::move(graph)));
  if (!mapped) li->held = section.size();
  return std::shared_ptr<const LoadedIndex>(std::move(li));
}

DiskCacheKey disk_key(const std::string& key, const catalog::DataFileEntry& e,
                      std::pair<std::uint64_t, std::uint64_t> place) {
  return DiskCacheKey{key, e.file_size_in_bytes, place.first, place.second};
}

// The primary section from a memory map, without any storage request: of
// the file itself where the store can map, else of its entry in the disk
// cache. Nothing when neither has it or the entry does not place it.
Result<std::shared_ptr<const LoadedIndex>> load_mapped_index(store::Store& store,
                                                             const std::string& key,
                                                             const catalog::DataFileEntry& e) {
  auto place = entry_section_range(e, e.file_size_in_bytes);
  if (!place) return std::shared_ptr<const LoadedIndex>();
  FX_ASSIGN_OR_RETURN(auto mapped, store.map_range(key, place->first, place->second));
  if (!mapped) mapped = disk_cache_get(disk_key(key, e, *place));
  if (!mapped) return std::shared_ptr<const LoadedIndex>();
  FX_ASSIGN_OR_RETURN(auto header, check_section(*mapped, place->first, e));
  return decode_section(*mapped, header.index_offset, header, true);
}

// The index blob of the primary section by ranged reads, with the file's
// size from its entry (a size request only when the entry lacks it): one
// read of the section where the entry places it; otherwise the tail, then
// the header and the blob when they lie before the tail.
Result<std::shared_ptr<const LoadedIndex>> load_index_by_ranges(store::Store& store,
                                                                const std::string& key,
                                                                const catalog::DataFileEntry& e) {
  std::uint64_t size = e.file_size_in_bytes;
  if (size == 0) {
    FX_ASSIGN_OR_RETURN(size, store.size(key));
  }
  if (auto place = entry_section_range(e, size)) {
    auto section = store.get_range(key, place->first, place->second);
    if (section) {
      auto header = check_section(*section, place->first, e);
      if (header) {
        // Kept on local disk: later searches (of any process) map it.
        if (auto kept = disk_cache_put(disk_key(key, e, *place), *section))
          return decode_section(*kept, header->index_offset, *header, true);
        return decode_section(*section, header->index_offset, *header, false);
      }
      FX_LOG_DEBUG(kScanner, "fenwix: section of {} not where its entry says ({}); reading the footer",
                   e.file_path, header.error().to_string());
    }
  }
  FX_ASSIGN_OR_RETURN(FileTail tail, read_file_tail(store, key, size));
  FX_ASSIGN_OR_RETURN(auto kv, parquet::read_parquet_kv(to_arrow(tail.bytes), file::kFooterOffsetKey));
  if (!kv) return fail(CoreError::not_fenwix_file());
  auto parsed = file::parse_offset_text(*kv);
  if (!parsed || !file::fits(*parsed, file::kSectionHeaderLen, size))
    return fail(CoreError::not_fenwix_file());
  const std::uint64_t fo = *parsed;

  auto range = [&](std::uint64_t start, std::uint64_t len) { return tail.range(store, key, start, len); };
  FX_ASSIGN_OR_RETURN(auto header_bytes, range(fo, file::kSectionHeaderLen));
  if (header_bytes.size() < file::kSectionHeaderLen)
    return fail(CoreError::invalid_argument("section header truncated"));
  FX_ASSIGN_OR_RETURN(auto header, file::parse_section_header(header_bytes.span()));
  if (!file::fits(fo, header.index_offset, size) ||
      !file::fits(fo + header.index_offset, header.index_len, size))
    return fail(CoreError::invalid_argument("index blob lies outside the file"));
  FX_ASSIGN_OR_RETURN(auto blob, range(fo + header.index_offset, header.index_len));
  return decode_section(blob, 0, header, false);
}

// The graph of an f16 column walked from its f16 copy reads half the bytes
// of one that rounds its f32 vectors as they are read, and answers the same.
// A graph gets its copy when it is found in the search cache and the cache
// has room for the copy beside what it holds: by then the cache holds what
// the searches need (a table's every file was loaded once), so a copy takes
// only room nothing else needs and never pushes another file's index out. A
// table whose indexes outgrow the budget keeps the copies that fit and walks
// the other graphs where their vectors lie. Answers the index to search.
std::shared_ptr<const LoadedIndex> with_f16_copy(const CacheKey& key,
                                                 std::shared_ptr<const LoadedIndex> li) {
  const auto* g = std::get_if<index::HnswIndex>(&li->index);
  if (!g || !g->borrowed_vecs || !g->borrowed_f16 || g->f16_vecs) return li;
  const std::uint64_t copy = std::uint64_t{2} * g->size() * g->dim;
  if (cache_room() < copy) return li;
  auto upgraded = std::make_shared<LoadedIndex>(*li);
  index::hnsw_attach_f16_vectors(std::get<index::HnswIndex>(upgraded->index), true);
  if (!cache_put_within(key, upgraded, index_bytes(*upgraded))) return li;  // the room went meanwhile
  return upgraded;
}

// Decoded rows of a file (before schema alignment).
struct Rows {
  std::shared_ptr<arrow::RecordBatch> batch;
  parquet::RowVectors vectors;  // one buffer for all rows
  bool table_field_ids = false;  // columns are matched by field id
};

std::uint64_t rows_bytes(const Rows& r, std::uint64_t file_size) {
  const std::uint64_t n = static_cast<std::uint64_t>(r.vectors.size()) * r.vectors.dim() * 4;
  return n + file_size;  // the batch: about what the file decodes to
}

std::uint64_t micros_since(std::chrono::steady_clock::time_point t0) {
  const auto d = std::chrono::steady_clock::now() - t0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(d).count());
}

}  // namespace

std::uint64_t default_ef_search(std::uint64_t rows) {
  constexpr std::uint64_t kBase = 50, kRowsPerStep = 50000;
  if (rows <= kRowsPerStep) return kBase;
  // At most UINT64_MAX / 1000 steps: never overflows.
  return (rows / kRowsPerStep + (rows % kRowsPerStep != 0)) * kBase;
}

std::string full_location(const catalog::LoadedTable& table, const std::string& file_path) {
  if (catalog::is_absolute_path(file_path)) return file_path;
  std::string loc = table.location;
  while (!loc.empty() && loc.back() == '/') loc.pop_back();
  return loc + "/" + file_path;
}

std::string row_text(const arrow::RecordBatch* batch, std::int64_t row,
                     std::span<const std::string> text_columns) {
  std::string out;
  bool any = false;
  if (!batch || row < 0 || row >= batch->num_rows()) return out;
  for (const auto& name : text_columns) {
    auto col = batch->GetColumnByName(name);
    if (!col || col->type_id() != arrow::Type::STRING || col->IsNull(row)) continue;
    if (any) out += ' ';
    out += static_cast<const arrow::StringArray&>(*col).GetView(row);
    any = true;
  }
  return out;
}

std::vector<std::pair<std::uint64_t, float>> exact_top_k(
    const parquet::RowVectors& vectors, std::span<const float> query, std::uint64_t k,
    core::Metric metric, const std::function<bool(std::uint64_t)>& admit) {
  std::vector<std::pair<std::uint64_t, float>> out;
  if (k == 0 || vectors.empty()) return out;
  constexpr std::size_t kChunk = 2048;
  const std::size_t n = vectors.size();
  const std::size_t chunks = (n + kChunk - 1) / kChunk;
  std::vector<std::vector<std::pair<std::uint64_t, float>>> parts(chunks);
  auto by_distance = [](const auto& a, const auto& b) {
    const auto ka = total_order_key(a.second), kb = total_order_key(b.second);
    return ka < kb || (ka == kb && a.first < b.first);
  };
  tbb::parallel_for(std::size_t{0}, chunks, [&](std::size_t c) {
    auto& part = parts[c];
    const std::size_t end = std::min(n, (c + 1) * kChunk);
    for (std::size_t i = c * kChunk; i < end; ++i) {
      if (admit && !admit(i)) continue;
      part.emplace_back(i, vec::metric_distance(metric, query, vectors[i]));
    }
    if (part.size() > k) {
      std::nth_element(part.begin(), part.begin() + static_cast<std::ptrdiff_t>(k), part.end(),
                       by_distance);
      part.resize(k);
    }
  });
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  std::sort(out.begin(), out.end(), by_distance);
  if (out.size() > k) out.resize(k);
  return out;
}

bool answerable_from_cache(const FileSearchShared& s, const catalog::DataFileEntry& entry) {
  const SearchOptions& opt = *s.options;
  if (opt.row_filter || opt.rerank_factor || opt.distance_adjuster || s.hybrid) return false;
  if (entry.extension_error || entry.deletion_vector || !entry.centroid_b64) return false;
  if (entry.index_status != catalog::IndexStatus::Ready || entry.file_size_in_bytes == 0) return false;
  if (s.column != s.primary_column || deletes::any_applicable(s.delete_sets, entry.sequence_number))
    return false;
  const std::string key = full_location(*s.table, entry.file_path);
  auto index = cache_get_as<LoadedIndex>(CacheKey::make("index:" + s.column, key, entry.file_size_in_bytes));
  if (!index) return false;
  // IVF-PQ candidates are re-scored from the rows, which must be cached too.
  if (std::holds_alternative<index::IvfPqIndex>(index->index))
    return cache_get(CacheKey::make("rows:" + s.column, key, entry.file_size_in_bytes)) != nullptr;
  return true;
}

Result<FileSearchResult> search_data_file(const FileSearchShared& s,
                                          const catalog::DataFileEntry& entry) {
  const SearchOptions& opt = *s.options;
  const std::string key = full_location(*s.table, entry.file_path);
  FileSearchResult result;

  // 1. Deletion vector.
  std::optional<deletes::Bitmap> dv;
  if (entry.extension_error) {
    FX_LOG_WARN(kScanner,
                "fenwix: extension record of '{}' does not decode ({}); scanning it exactly, and "
                "its deletion vector is unknown — deleted rows may appear",
                entry.file_path, *entry.extension_error);
  } else if (entry.deletion_vector) {
    auto loaded = deletes::load_deletion_vector(*s.store, *entry.deletion_vector);
    if (loaded) {
      FX_LOG_DEBUG(kScanner, "fenwix: DV loaded ({} deletions) for {}", loaded->cardinality(),
                   entry.file_path);
      dv = std::move(*loaded);
    } else if (opt.strict_deletes) {
      return fail(loaded.error());
    } else {
      FX_LOG_WARN(kScanner, "fenwix: DV fetch failed for '{}': {} — deleted rows may appear",
                  entry.file_path, loaded.error().to_string());
    }
  }
  const std::uint64_t deleted = dv ? dv->cardinality() : 0;
  const bool eq_applies = deletes::any_applicable(s.delete_sets, entry.sequence_number);
  auto dv_deleted = [&](std::uint64_t row) {
    return dv && (row > UINT32_MAX || dv->contains(static_cast<std::uint32_t>(row)));
  };

  const bool trusted = !entry.extension_error.has_value();
  const bool ready = entry.index_status == catalog::IndexStatus::Ready;
  // The file's own first column: the range-read fast path reads its section.
  const bool primary = entry.vector_column ? *entry.vector_column == s.column : s.column == s.primary_column;
  auto index_key = CacheKey::make("index:" + s.column, key, entry.file_size_in_bytes);
  std::shared_ptr<const LoadedIndex> index;
  if (trusted && ready && entry.file_size_in_bytes > 0) {
    index = cache_get_as<LoadedIndex>(index_key);
    if (index) index = with_f16_copy(index_key, std::move(index));
  }

  // 2. The primary section alone: from a memory map of the file where the
  // store can map (whatever else the search needs), else by ranged reads
  // when the search needs nothing but the index.
  const bool sectioned = ready && trusted && entry.centroid_b64 && primary;
  const bool fast = !opt.row_filter && !opt.rerank_factor && !opt.distance_adjuster && !s.hybrid &&
                    !eq_applies && sectioned;
  if (sectioned && !index) {
    auto mapped = load_mapped_index(*s.store, key, entry);
    if (mapped && *mapped) {
      index = *mapped;
      cache_put(index_key, index, index_bytes(*index));
    } else if (!mapped) {
      FX_LOG_DEBUG(kScanner, "fenwix: mapping the index of {} failed ({}); reading it instead",
                   entry.file_path, mapped.error().to_string());
    }
  }
  if (fast && !index) {
    auto loaded = load_index_by_ranges(*s.store, key, entry);
    if (loaded) {
      index = *loaded;
      if (entry.file_size_in_bytes > 0) cache_put(index_key, index, index_bytes(*index));
    } else {
      FX_LOG_DEBUG(kScanner,
                   "fenwix: range-GET fast path failed for {} ({}) — falling back to full-file GET",
                   entry.file_path, loaded.error().to_string());
    }
  }

  // Rows: loaded at most once per file, when something needs them.
  std::optional<store::Bytes> file_bytes;
  auto get_file = [&]() -> Result<parquet::Bytes> {
    if (!file_bytes) {
      FX_ASSIGN_OR_RETURN(auto b, s.store->get(key));
      file_bytes = std::move(b);
    }
    return to_arrow(*file_bytes);
  };
  std::shared_ptr<const Rows> rows;
  std::shared_ptr<arrow::RecordBatch> aligned;
  auto rows_key = CacheKey::make("rows:" + s.column, key, entry.file_size_in_bytes);
  auto load_rows = [&]() -> Status {
    if (rows) return {};
    if (trusted && entry.file_size_in_bytes > 0) rows = cache_get_as<Rows>(rows_key);
    if (!rows) {
      FX_ASSIGN_OR_RETURN(auto bytes, get_file());
      file::VectorFileReader reader(bytes, s.column, s.dim);
      FX_ASSIGN_OR_RETURN(auto data, reader.read_vectors());
      // A column kept only as an index section: the exact scan needs its
      // vectors all the same.
      FX_TRY(vectors_from_column_graph(reader, s.column, s.dim,
                                       static_cast<std::uint64_t>(data.batch->num_rows()), data.vectors));
      auto r = std::make_shared<Rows>(
          Rows{std::move(data.batch), std::move(data.vectors), data.table_field_ids});
      if (trusted && static_cast<std::uint64_t>(bytes->size()) == entry.file_size_in_bytes)
        cache_put(rows_key, r, rows_bytes(*r, entry.file_size_in_bytes));
      rows = std::move(r);
    }
    FX_ASSIGN_OR_RETURN(aligned, align_batch_to_schema(rows->batch, s.table->schema_fields,
                                                       rows->table_field_ids));
    return {};
  };

  // 5. Row filter.
  std::optional<std::unordered_set<std::uint64_t>> admitted;
  if (opt.row_filter) {
    FX_ASSIGN_OR_RETURN(auto bytes, get_file());
    file::VectorFileReader reader(bytes, s.column, s.dim);
    FX_ASSIGN_OR_RETURN(auto set, reader.read_row_groups(*opt.row_filter));
    if (set.empty()) return result;
    admitted = std::move(set);
  }

  auto eq_deleted = [&](std::uint64_t row) {
    return eq_applies && aligned &&
           deletes::row_is_equality_deleted(s.delete_sets, *aligned, static_cast<std::int64_t>(row),
                                            entry.sequence_number);
  };
  auto live = [&](std::uint64_t row) {
    if (dv_deleted(row)) return false;
    if (eq_deleted(row)) return false;
    if (admitted && !admitted->contains(row)) return false;
    return true;
  };
  const bool needs_rows = opt.rerank_factor || opt.distance_adjuster || s.hybrid || eq_applies;

  // Appends one chosen row to the result.
  auto emit = [&](std::uint64_t row, float distance) {
    if (s.hybrid) {
      result.candidates.push_back(
          {entry.file_path, row, distance,
           row_text(aligned.get(), static_cast<std::int64_t>(row), opt.hybrid->text_columns)});
      return;
    }
    if (opt.distance_adjuster && aligned && row < static_cast<std::uint64_t>(aligned->num_rows()))
      distance = (*opt.distance_adjuster)(*aligned->Slice(static_cast<std::int64_t>(row), 1), distance);
    result.hits.push_back({entry.file_path, row, distance});
  };

  auto note_columns = [&] {
    if (!s.hybrid || !aligned) return;
    for (const auto& name : opt.hybrid->text_columns) {
      auto col = aligned->schema()->GetFieldByName(name);
      if (col && col->type()->id() == arrow::Type::STRING) result.text_column_found = true;
    }
    result.columns = aligned->schema()->field_names();
  };

  // 6. Choose the way.
  bool exact = false;
  if (!trusted) {
    result.scan_mode = ScanMode::FlatUnindexed;
    exact = true;
  } else if (entry.index_status == catalog::IndexStatus::Indexing) {
    FX_LOG_DEBUG(kScanner,
                 "fenwix: flat scan fallback for {} — index build in progress (deferred write, "
                 "expected to resolve once background job completes)",
                 entry.file_path);
    result.scan_mode = ScanMode::FlatDeferred;
    exact = true;
  } else if (!index) {
    FX_ASSIGN_OR_RETURN(auto bytes, get_file());
    file::VectorFileReader reader(bytes, s.column, s.dim);
    if (!reader.footer_offset()) {
      result.scan_mode = ScanMode::FlatUnindexed;
      exact = true;
      if (entry.index_status == catalog::IndexStatus::Failed)
        FX_LOG_WARN(kScanner,
                    "fenwix: flat scan fallback for {} — background index build failed permanently "
                    "({}); serving via flat scan until the next compaction rebuilds the index",
                    entry.file_path, entry.index_error.value_or("no error recorded"));
      else if (entry.centroid_b64)
        FX_LOG_WARN(kScanner,
                    "fenwix: flat scan fallback for {} — marked Ready but has no loadable Fenwix "
                    "index despite a recorded centroid; internal inconsistency, not an external "
                    "rewrite. Run compaction to rebuild",
                    entry.file_path);
      else
        FX_LOG_WARN(kScanner,
                    "fenwix: flat scan fallback for {} — file has no Fenwix index and no centroid; "
                    "likely rewritten by a generic Iceberg engine (OPTIMIZE / rewrite_data_files) "
                    "with no knowledge of Fenwix. Results are still correct (exact O(N) scan), but "
                    "degraded until this file is recompacted by the Fenwix SDK",
                    entry.file_path);
    } else if (!primary && !reader.has_column_footer_offset(s.column)) {
      // Written without this column (a file added after it was, by a writer
      // that does not fill it): it has none of its vectors and contributes
      // nothing, as a file without the text column does to text search.
      FX_LOG_DEBUG(kScanner, "fenwix: {} has no index section for vector column '{}'; skipped",
                   entry.file_path, s.column);
      return result;
    } else {
      // The blob alone is kept (a copy), not the whole file.
      FX_ASSIGN_OR_RETURN(const std::uint64_t at, reader.column_footer_offset(s.column));
      FX_ASSIGN_OR_RETURN(const auto header, reader.column_section_header(s.column));
      if (!file::fits(at, header.index_offset, file_bytes->size()) ||
          !file::fits(at + header.index_offset, header.index_len, file_bytes->size()))
        return fail(CoreError::not_fenwix_file());
      const auto blob = store::Bytes::copy(file_bytes->data() + at + header.index_offset,
                                           static_cast<std::size_t>(header.index_len));
      FX_ASSIGN_OR_RETURN(index, decode_section(blob, 0, header, false));
      if (ready && static_cast<std::uint64_t>(bytes->size()) == entry.file_size_in_bytes)
        cache_put(index_key, index, index_bytes(*index));
    }
  }

  if (!exact) {
    // 7. Index search.
    if (index->dim != s.query.size())
      return fail(CoreError::invalid_argument(fmt::format(
          "query has {} values but the index of column '{}' in '{}' has dimension {}",
          s.query.size(), s.column, entry.file_path, index->dim)));
    if (needs_rows) FX_TRY(load_rows());
    // Product-quantised distances are approximate and would be merged with
    // exact ones of other files: IVF-PQ candidates are re-scored exactly from
    // the stored vectors (over-fetching 4x) whenever the rows decode.
    bool rescore = opt.rerank_factor.has_value();
    std::uint64_t want = s.k;
    if (!rescore && std::holds_alternative<index::IvfPqIndex>(index->index)) {
      if (load_rows()) {
        rescore = true;
        want = s.k > UINT64_MAX / 4 ? UINT64_MAX : s.k * 4;
      }
    }
    // Deleted rows must not take places: ask for the deleted count more,
    // and widen until `want` live rows are found or the index is exhausted.
    std::uint64_t ask = std::min(index->entries, want > UINT64_MAX - deleted ? UINT64_MAX : want + deleted);
    std::vector<std::pair<std::uint64_t, float>> chosen;
    bool scan_instead = false;
    bool scan_tried = false;
    while (want > 0) {
      // A beam as wide as half the file costs as much as scanning it, and
      // the live rows then sit in the tail of its result, where it is least
      // exact: the exact scan of the live rows misses none of them. Rows
      // that do not decode are tried once; the index then serves.
      if (!scan_tried && ask > want && ask > index->entries / 2) {
        scan_tried = true;
        if (load_rows()) {
          scan_instead = true;
          break;
        }
      }
      const std::uint64_t ef = opt.ef_search.value_or(default_ef_search(index->entries));
      auto hits = index::vector_index_search(index->index, s.query, ask, std::max(ef, ask));
      chosen.clear();
      for (const auto& h : hits) {
        if (!live(h.row_id)) continue;
        chosen.emplace_back(h.row_id, h.distance);
        if (chosen.size() == want) break;
      }
      if (chosen.size() >= want || hits.size() < ask || ask >= index->entries) break;
      ask = std::min(index->entries, ask > UINT64_MAX / 2 ? UINT64_MAX : ask * 2);
    }
    if (rescore && !scan_instead) {
      std::vector<std::pair<std::uint64_t, float>> kept;
      for (auto [row, d] : chosen) {
        if (row < rows->vectors.size() && rows->vectors.dim() == s.query.size()) {
          kept.emplace_back(row, vec::metric_distance(s.metric, s.query, rows->vectors[row]));
        } else {
          // A hit the file's rows do not have is never handed out.
          FX_LOG_ERROR(kScanner,
                       "fenwix: invariant violated — row_id {} out of bounds (file={}); Parquet "
                       "and HNSW node count out of sync; run compaction to rebuild",
                       row, entry.file_path);
        }
      }
      std::stable_sort(kept.begin(), kept.end(),
                       [](const auto& a, const auto& b) { return total_less(a.second, b.second); });
      if (kept.size() > s.k) kept.resize(static_cast<std::size_t>(s.k));
      chosen = std::move(kept);
    }
    if (!scan_instead) {
      for (auto [row, d] : chosen) emit(row, d);
      note_columns();
      return result;
    }
  }

  // 8. Exact scan: deleted rows are masked before the k nearest are chosen.
  const auto t0 = std::chrono::steady_clock::now();
  FX_TRY(load_rows());
  // Every row has dim() values; a file without vectors has nothing to disagree.
  if (!rows->vectors.empty() && rows->vectors.dim() != s.query.size())
    return fail(CoreError::invalid_argument(fmt::format(
        "query has {} values but the vectors of column '{}' in '{}' have {}", s.query.size(),
        s.column, entry.file_path, rows->vectors.dim())));
  std::function<bool(std::uint64_t)> admit;
  if (dv || eq_applies || admitted) admit = live;
  auto top = exact_top_k(rows->vectors, s.query, s.k, s.metric, admit);
  result.rows_scanned = rows->vectors.size();
  result.scan_micros = micros_since(t0);
  for (auto [row, d] : top) emit(row, d);
  note_columns();
  return result;
}

}  // namespace fenwix::query::search
