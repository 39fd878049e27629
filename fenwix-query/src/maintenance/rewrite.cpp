// The rewrite piece: a data file's live rows in, a new data file out.
#include <arrow/api.h>
#include <arrow/compute/api.h>
#include <parquet/metadata.h>
#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <random>

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include "../store_buffer.h"
#include "common/log.h"
#include "common/thread.h"
#include "fenwix/core/spellings.h"
#include "fenwix/file/reader.h"
#include "fenwix/file/writer.h"
#include "fenwix/fts/fts.h"
#include "fenwix/index/hnsw_snapshot.h"
#include "fenwix/parquet/reader.h"
#include "fenwix/file/layout.h"
#include "fenwix/query/maintenance/maintenance.h"
#include "fenwix/query/search/search.h"
#include "fenwix/query/writer/field_ids.h"
#include "fenwix/query/writer/table_writer.h"
#include "fenwix/vec/distance.h"

namespace fenwix::query::maintenance {
namespace {

std::optional<std::string> prop(const catalog::StringMap& p, const std::string& key) {
  auto it = p.find(key);
  if (it == p.end()) return std::nullopt;
  return it->second;
}

// A decimal u32 with one optional leading "+".
std::optional<std::uint32_t> parse_u32(std::string_view s) {
  return core::u32_from_stored_text(s);
}

// The settings of one column from its property keys; `suffix` is "" for
// the primary's "fenwix.vector-*" spellings.
core::VectorStoragePolicy column_policy(const catalog::StringMap& p, std::string column,
                                        std::uint32_t dim, const std::string& metric_key,
                                        const std::string& precision_key,
                                        const std::string& normalize_key, const std::string& m_key,
                                        const std::string& ef_key) {
  // A metric text the system never writes reads as cosine, as every search
  // of the table reads it.
  const core::Metric metric =
      core::metric_from_stored_text(prop(p, metric_key).value_or("cosine")).value_or(core::Metric::Cosine);
  auto policy = core::VectorStoragePolicy::new_(std::move(column), dim, metric);
  if (auto t = prop(p, precision_key))
    if (auto precision = core::precision_from_stored_text(*t)) policy.precision = *precision;
  policy.pre_normalize = prop(p, normalize_key) == std::optional<std::string>("true");
  if (auto t = prop(p, m_key)) policy.hnsw_m = parse_u32(*t);
  if (auto t = prop(p, ef_key)) policy.hnsw_ef_construction = parse_u32(*t);
  return policy;
}

std::string file_key(const catalog::LoadedTable& table, const std::string& path) {
  if (catalog::is_absolute_path(path)) return path;
  std::string loc = table.location;
  while (!loc.empty() && loc.back() == '/') loc.pop_back();
  return loc + "/" + path;
}

bool is_vector_column(const RewriteContext& ctx, const std::string& name) {
  for (const auto& p : ctx.columns.policies)
    if (p.column_name == name) return true;
  return false;
}

CoreError column_error(const std::string& column, const std::string& file, const std::string& why) {
  return CoreError::invalid_argument(
      fmt::format("compaction cannot read vector column '{}' of {}: {}", column, file, why));
}

// The column's vectors from its HNSW section (the graph keeps them flat).
Result<Vectors> vectors_from_graph(const file::VectorFileReader& reader, const std::string& column,
                                   std::uint32_t dim, std::uint64_t rows, const std::string& path,
                                   std::optional<index::HnswIndex>* keep) {
  auto graph = reader.load_column_hnsw(column);
  if (!graph)
    return fail(column_error(column, path,
                             fmt::format("it is stored only in an index section that holds no "
                                         "vectors ({})",
                                         graph.error().to_string())));
  if (graph->dim != dim || graph->size() != rows)
    return fail(column_error(column, path,
                             fmt::format("its graph holds {} vectors of {} values, the file {} rows "
                                         "of {}",
                                         graph->size(), graph->dim, rows, dim)));
  Vectors out(rows);
  for (std::size_t i = 0; i < rows; ++i) {
    auto v = graph->vector(i);
    out[i].assign(v.begin(), v.end());
  }
  if (keep) *keep = std::move(*graph);
  return out;
}

// The primary section's graph with its links and levels only (a merge of
// graphs takes the vectors from the column).
std::optional<index::HnswIndex> graph_links(const parquet::Bytes& bytes,
                                            const file::VectorFileReader& reader) {
  auto o = reader.footer_offset();
  if (!o) return std::nullopt;
  auto h = reader.section_header();
  if (!h || (h->kind & 1u) != 0) return std::nullopt;
  const auto size = static_cast<std::uint64_t>(bytes->size());
  if (*o > size || h->index_offset > size - *o || h->index_len > size - *o - h->index_offset)
    return std::nullopt;
  auto g = index::deserialize_hnsw_snapshot_links(
      {bytes->data() + *o + h->index_offset, static_cast<std::size_t>(h->index_len)});
  if (!g || g->dim != h->dim) return std::nullopt;
  return std::move(*g);
}

// The batch's columns in schema order, without field metadata.
Result<std::shared_ptr<arrow::RecordBatch>> in_schema_order(
    const std::shared_ptr<arrow::RecordBatch>& aligned, std::span<const catalog::IcebergField> fields) {
  arrow::FieldVector out_fields;
  arrow::ArrayVector columns;
  for (const auto& f : fields) {
    const int i = aligned->schema()->GetFieldIndex(f.name);
    if (i < 0) continue;
    const auto& af = aligned->schema()->field(i);
    out_fields.push_back(arrow::field(af->name(), af->type(), af->nullable()));
    columns.push_back(aligned->column(i));
  }
  return arrow::RecordBatch::Make(arrow::schema(std::move(out_fields)), aligned->num_rows(),
                                  std::move(columns));
}

// Vectors are many small blocks inside the allocator's heaps, whose freed
// pages it keeps mapped; the read-back and the store would be counted on top
// of them.
void return_freed_heap_pages() {
#ifdef __GLIBC__
  malloc_trim(0);
#endif
}

Result<store::Bytes> read_exactly(store::Store& store, const std::string& key, std::uint64_t start,
                                  std::uint64_t len, std::uint64_t size) {
  if (start > size || len > size - start) return fail(CoreError::not_fenwix_file());
  FX_ASSIGN_OR_RETURN(store::Bytes b, store.get_range(key, start, start + len));
  if (b.size() != len) return fail(CoreError::not_fenwix_file());
  return b;
}

// A data file's bytes: mapped where the store can (the page cache's own
// pages, so reading file after file neither copies them nor takes fresh
// zeroed pages for each; data files are replaced by rename, never rewritten
// in place), else read whole.
Result<store::Bytes> read_whole(store::Store& store, const std::string& key) {
  if (auto size = store.size(key); size && *size > 0) {
    auto mapped = store.map_range(key, 0, *size);
    if (mapped && *mapped) return std::move(**mapped);
  }
  return store.get(key);
}

// A file written as a stream, checked as it is stored, from its footer, its
// section header and centroid and the counts at the head of its graph, read
// back in small ranges: the rows the footer counts, the section's record
// count and the graph's nodes, row ids and vectors must all agree (what a
// load of the index checks of them, without decoding the graph again).
// Answers the file's entry.
Result<catalog::DataFileEntry> check_streamed_file(store::Store& store, const std::string& key,
                                                   const file::StreamedFile& written,
                                                   const core::VectorStoragePolicy& p) {
  FX_ASSIGN_OR_RETURN(const std::uint64_t size, store.size(key));
  if (size != written.size)
    return fail(CoreError::serialization(
        fmt::format("{} holds {} bytes where {} were written", key, size, written.size)));
  FX_ASSIGN_OR_RETURN(store::Bytes last, read_exactly(store, key, size - 8, 8, size));
  if (std::memcmp(last.data() + 4, "PAR1", 4) != 0)
    return fail(CoreError::parquet("missing PAR1 footer magic"));
  const std::uint64_t meta_len = file::load_u32(last.data());
  if (meta_len + 8 > size) return fail(CoreError::parquet("footer length overflow"));
  FX_ASSIGN_OR_RETURN(store::Bytes meta, read_exactly(store, key, size - 8 - meta_len, meta_len, size));
  std::int64_t rows_signed = 0;
  std::optional<std::string> offset_text;
  try {
    auto md = ::parquet::FileMetaData::Make(meta.data(), static_cast<std::uint32_t>(meta.size()));
    rows_signed = md->num_rows();
    if (const auto& kv = md->key_value_metadata()) {
      const int i = kv->FindKey(std::string(file::kFooterOffsetKey));
      if (i >= 0) offset_text = kv->value(i);
    }
  } catch (const std::exception& e) {
    return fail(CoreError::parquet(e.what()));
  }
  if (!offset_text) return fail(CoreError::not_fenwix_file());
  const auto o = file::parse_offset_text(*offset_text);
  if (!o) return fail(CoreError::not_fenwix_file());
  FX_ASSIGN_OR_RETURN(store::Bytes hb, read_exactly(store, key, *o, file::kSectionHeaderLen, size));
  FX_ASSIGN_OR_RETURN(const file::SectionHeader h, file::parse_section_header(hb.span()));
  if (h.centroid_len != 4 * static_cast<std::uint64_t>(h.dim) + 4 || h.dim != p.dim)
    return fail(CoreError::centroid_length_mismatch(h.dim, h.centroid_len));
  FX_ASSIGN_OR_RETURN(store::Bytes cb, read_exactly(store, key, *o + h.centroid_offset, h.centroid_len, size));
  std::vector<float> centroid(h.dim);
  float radius = 0;
  if (h.dim) std::memcpy(centroid.data(), cb.data(), 4 * static_cast<std::size_t>(h.dim));
  std::memcpy(&radius, cb.data() + 4 * static_cast<std::size_t>(h.dim), 4);

  // The graph's head: m, ef_construction, capacity (u64 each), metric (u8),
  // dim (u32), then the row ids' count; the vectors' count follows the row
  // ids, the nodes' count the vectors.
  const std::uint64_t g = *o + h.index_offset;
  const auto corrupt = [](std::string what) { return CoreError::serialization("corrupt HNSW graph: " + what); };
  if (h.index_len < 37) return fail(corrupt("the blob is shorter than its head"));
  FX_ASSIGN_OR_RETURN(store::Bytes gh, read_exactly(store, key, g, 37, size));
  const std::uint32_t dim = file::load_u32(gh.data() + 25);
  if (dim != h.dim) return fail(CoreError::dimension_mismatch(h.dim, dim));
  const std::uint64_t n = file::load_u64(gh.data() + 29);
  if (n > h.index_len / 8) return fail(corrupt("more row ids than the blob holds"));
  FX_ASSIGN_OR_RETURN(store::Bytes vc, read_exactly(store, key, g + 37 + 8 * n, 8, size));
  const std::uint64_t values = file::load_u64(vc.data());
  if (values != n * dim) return fail(corrupt(fmt::format("{} vector values for {} rows of {}", values, n, dim)));
  if (values > h.index_len / 4) return fail(corrupt("more vector values than the blob holds"));
  FX_ASSIGN_OR_RETURN(store::Bytes nc, read_exactly(store, key, g + 45 + 8 * n + 4 * values, 8, size));
  const std::uint64_t nodes = file::load_u64(nc.data());
  if (nodes != n) return fail(corrupt(fmt::format("{} nodes for {} row ids", nodes, n)));
  const auto rows = static_cast<std::uint64_t>(rows_signed);
  if (rows != n) return fail(CoreError::positional_invariant(rows, n));
  if (rows != h.record_count) return fail(CoreError::positional_invariant(rows, h.record_count));
  return catalog::DataFileEntry::indexed(key, rows, size, centroid, radius, p.column_name, g, h.index_len,
                                         p.dim, {});
}

// The graph built on this thread while another streams the file ahead of
// it (the Parquet pages, the section's head and the vectors; one thread, so
// the build keeps the cores), which ends it with the links once the graph
// is done. The graph is left in `in.prebuilt_graph`. Nothing when the file
// could not be begun ahead (no thread) or the finished graph is not the one
// it began: the stream then holds no file, and the graph is written the
// plain way.
Result<std::optional<file::StreamedFile>> stream_while_building(store::PutStream& put,
                                                                const file::VectorFileWriter& config,
                                                                const arrow::RecordBatch& batch,
                                                                RewriteInput& in) {
  std::mutex mu;
  std::condition_variable cv;
  bool ready = false;
  const index::HnswIndex* built = nullptr;
  file::GraphToCome to_come;
  to_come.head = in.graph_head;
  to_come.wait = [&]() {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return ready; });
    return built;
  };
  const auto finish = [&](const index::HnswIndex* g) {
    {
      std::lock_guard lk(mu);
      ready = true;
      built = g;
    }
    cv.notify_all();
  };
  std::optional<Result<std::optional<file::StreamedFile>>> streamed;
  auto writer = common::NamedThread::spawn({"fenwix-compact"}, [&] {
    streamed = file::write_with_graph_to_come_to(
        config, batch, to_come, [&](std::span<const std::uint8_t> b) { return put.write(b); },
        [&](std::uint64_t at, std::span<const std::uint8_t> b) { return put.patch(at, b); });
  });
  if (!writer) {
    in.prebuilt_graph = in.build_graph();
    return std::optional<file::StreamedFile>();
  }
  try {
    in.prebuilt_graph = in.build_graph();
  } catch (...) {
    finish(nullptr);
    (void)writer->join();
    throw;
  }
  finish(&*in.prebuilt_graph);
  if (auto joined = writer->join(); !joined)
    return fail(CoreError::invalid_argument("the compaction's file writer failed: " + joined.error()));
  return std::move(*streamed);
}

}  // namespace

Result<VectorColumns> vector_columns_from_properties(const catalog::StringMap& p) {
  auto dim = prop(p, "fenwix.vector-dim");
  auto parsed = dim ? parse_u32(*dim) : std::nullopt;
  if (!parsed) return fail(CoreError::invalid_argument("table missing fenwix.vector-dim property"));
  VectorColumns out;
  const std::string primary = prop(p, "fenwix.vector-column").value_or("embedding");
  out.policies.push_back(column_policy(p, primary, *parsed, "fenwix.vector-metric",
                                       "fenwix.vector-precision", "fenwix.pre-normalize",
                                       "fenwix.hnsw-m", "fenwix.hnsw-ef-construction"));
  if (auto model = prop(p, "fenwix.embedding-model")) {
    core::EmbeddingModelInfo info;
    const auto at = model->find('@');
    info.name = model->substr(0, at);
    if (at != std::string::npos) info.version = model->substr(at + 1);
    out.policies.front().embedding_model = std::move(info);
  }
  constexpr std::string_view kDim = "fenwix.dim-";
  for (const auto& [key, value] : p) {
    if (!key.starts_with(kDim)) continue;
    std::string column = key.substr(kDim.size());
    if (column.empty() || column == primary) continue;
    auto d = parse_u32(value);
    if (!d) return fail(CoreError::invalid_argument(fmt::format("table property {} is not a dimension: '{}'", key, value)));
    out.policies.push_back(column_policy(
        p, column, *d, "fenwix.metric-" + column, "fenwix.precision-" + column,
        "fenwix.pre-normalize-" + column, "fenwix.hnsw-m-" + column,
        "fenwix.hnsw-ef-construction-" + column));
  }
  return out;
}

Result<RewriteContext> load_rewrite_context(const catalog::CatalogProvider& catalog,
                                            std::shared_ptr<store::Store> store,
                                            const catalog::TableIdent& ident,
                                            std::optional<std::int64_t> snapshot_id) {
  RewriteContext ctx;
  ctx.store = std::move(store);
  FX_ASSIGN_OR_RETURN(ctx.table, catalog.load_table(ident));
  FX_ASSIGN_OR_RETURN(ctx.columns, vector_columns_from_properties(ctx.table.properties));
  const auto snap = snapshot_id ? snapshot_id : ctx.table.current_snapshot_id;
  if (snap) {
    FX_ASSIGN_OR_RETURN(ctx.equality_delete_files, catalog.list_equality_delete_files(ident, snap));
    if (!ctx.equality_delete_files.empty()) {
      FX_ASSIGN_OR_RETURN(ctx.equality_deletes,
                          deletes::load_equality_deletes(*ctx.store, ctx.table.location,
                                                         ctx.equality_delete_files,
                                                         ctx.table.schema_fields));
    }
  }
  fenwix::fts::install();
  ctx.fts = fenwix::fts::fts_settings_from_properties(ctx.table.properties);
  return ctx;
}

Result<LiveRows> read_live_rows(const RewriteContext& ctx, const catalog::DataFileEntry& entry,
                                bool keep_graph, std::span<const std::string> without_vectors,
                                bool flat_primary) {
  auto skipped = [&](const std::string& c) {
    return std::find(without_vectors.begin(), without_vectors.end(), c) != without_vectors.end();
  };
  const std::string& path = entry.file_path;
  if (entry.extension_error)
    return fail(CoreError::catalog(fmt::format(
        "cannot rewrite {}: its extension record does not decode ({}), so its deletes are unknown",
        path, *entry.extension_error)));
  FX_ASSIGN_OR_RETURN(store::Bytes raw, read_whole(*ctx.store, file_key(ctx.table, path)));
  const parquet::Bytes bytes = std::make_shared<StoreBuffer>(std::move(raw));
  const core::VectorStoragePolicy& primary = ctx.columns.primary();
  file::VectorFileReader reader(bytes, primary.column_name, primary.dim);

  // Stored vectors decode from f16 and f32 columns only; i8 and pq-only
  // files keep theirs in the index, so their rows are read without the
  // column and the vectors come from the graph.
  FX_ASSIGN_OR_RETURN(auto precision_kv, parquet::read_parquet_kv(bytes, "fenwix.precision"));
  FX_ASSIGN_OR_RETURN(auto pq_only_kv, parquet::read_parquet_kv(bytes, "fenwix.pq_only"));
  const bool from_index = precision_kv == std::optional<std::string>("i8") ||
                          pq_only_kv == std::optional<std::string>("true") ||
                          skipped(primary.column_name);
  parquet::VectorParquetData data;
  if (from_index) {
    FX_ASSIGN_OR_RETURN(data, parquet::read_vector_parquet(bytes, "\x01"));
    if (const int i = data.batch->schema()->GetFieldIndex(primary.column_name); i >= 0) {
      auto removed = data.batch->RemoveColumn(i);
      if (!removed.ok()) return fail(CoreError::arrow(removed.status().ToString()));
      data.batch = *removed;
    }
  } else {
    FX_ASSIGN_OR_RETURN(data, reader.read_vectors());
  }
  LiveRows out;
  out.stored_rows = static_cast<std::uint64_t>(data.batch->num_rows());

  // Vector columns, primary first. A column the table does not describe
  // is refused rather than dropped.
  for (const auto& x : entry.extra_vector_indexes)
    if (!is_vector_column(ctx, x.column))
      return fail(column_error(x.column, path, "the table's properties do not describe it"));
  const bool has_section = reader.footer_offset().has_value();
  if (has_section)
    if (auto h = reader.section_header()) out.index_kind = h->kind;
  for (const auto& policy : ctx.columns.policies) {
    const bool is_primary = &policy == &primary;
    if (skipped(policy.column_name)) continue;
    // The file's own first column may be another than the table's (a
    // migration in progress): a column is there when the entry names it.
    bool listed = entry.vector_column ? *entry.vector_column == policy.column_name : is_primary;
    for (const auto& x : entry.extra_vector_indexes) listed = listed || x.column == policy.column_name;
    if (!listed) continue;
    core::VectorStoragePolicy p = policy;
    // The table says how the column is stored; files of tables whose
    // properties predate that say it in their section header.
    const std::string precision_key =
        is_primary ? "fenwix.vector-precision" : "fenwix.precision-" + p.column_name;
    if (!prop(ctx.table.properties, precision_key)) {
      auto h = is_primary ? reader.section_header() : reader.column_section_header(p.column_name);
      if (h) {
        if (auto pr = core::precision_from_byte(h->precision)) p.precision = *pr;
      } else if (is_primary && precision_kv) {
        if (auto pr = core::precision_from_stored_text(*precision_kv)) p.precision = *pr;
      }
    }
    // A pq-only file keeps its vectors only in the index; so does its rewrite.
    if (is_primary && pq_only_kv == std::optional<std::string>("true")) p.keep_raw_for_reranking = false;
    std::optional<index::HnswIndex>* keep = is_primary && keep_graph ? &out.primary_graph : nullptr;
    if (is_primary && !data.vectors.empty()) {
      if (data.vectors.size() != out.stored_rows || data.vectors.dim() != p.dim)
        return fail(column_error(p.column_name, path, "its stored vectors do not match the table's dimension"));
      if (flat_primary) {
        out.vectors.emplace_back();
        out.primary_rows = std::move(data.vectors);
        if (keep && has_section)
          if (auto g = graph_links(bytes, reader); g && g->size() == out.stored_rows) *keep = std::move(*g);
      } else {
        out.vectors.push_back(data.vectors.to_vectors());
        if (keep && has_section) {
          if (auto g = reader.load_hnsw(); g && g->size() == out.stored_rows) *keep = std::move(*g);
        }
      }
    } else {
      if (is_primary && !has_section)
        return fail(column_error(p.column_name, path, "the file neither stores it nor has an index section"));
      FX_ASSIGN_OR_RETURN(auto v, vectors_from_graph(reader, p.column_name, p.dim, out.stored_rows, path, keep));
      out.vectors.push_back(std::move(v));
    }
    out.policies.push_back(std::move(p));
  }
  // A damaged section is only lost speed: its rows are all here, and the
  // rewritten file's section is built from them.
  if (auto fts = reader.read_fts_blob()) {
    out.fts_blob = std::move(*fts);
  } else {
    FX_LOG_WARN(kCompactionTarget, "fenwix: damaged full-text section of {} not carried over: {}", path,
                fts.error().to_string());
  }

  // The rows under the table's current schema (vector columns apart).
  std::vector<catalog::IcebergField> fields;
  for (const auto& f : ctx.table.schema_fields)
    if (!is_vector_column(ctx, f.name)) fields.push_back(f);
  FX_ASSIGN_OR_RETURN(auto aligned,
                      search::align_batch_to_schema(data.batch, fields, data.table_field_ids));

  // Deletes: the deletion vector, then equality deletes newer than the file.
  std::optional<deletes::Bitmap> dv;
  if (entry.deletion_vector) {
    FX_ASSIGN_OR_RETURN(dv, deletes::load_deletion_vector(*ctx.store, *entry.deletion_vector));
  }
  const bool eq = deletes::any_applicable(ctx.equality_deletes, entry.sequence_number);
  std::vector<bool> keep_row(out.stored_rows, true);
  for (std::uint64_t r = 0; r < out.stored_rows; ++r) {
    if (dv && (r > UINT32_MAX || dv->contains(static_cast<std::uint32_t>(r)))) keep_row[r] = false;
    else if (eq && deletes::row_is_equality_deleted(ctx.equality_deletes, *aligned,
                                                    static_cast<std::int64_t>(r), entry.sequence_number))
      keep_row[r] = false;
    if (!keep_row[r]) ++out.removed_rows;
  }
  FX_ASSIGN_OR_RETURN(out.batch, in_schema_order(aligned, fields));
  if (out.removed_rows > 0) {
    arrow::BooleanBuilder mask;
    for (bool k : keep_row)
      if (auto st = mask.Append(k); !st.ok()) return fail(CoreError::arrow(st.ToString()));
    std::shared_ptr<arrow::Array> m;
    if (auto st = mask.Finish(&m); !st.ok()) return fail(CoreError::arrow(st.ToString()));
    auto filtered = arrow::compute::Filter(out.batch, m);
    if (!filtered.ok()) return fail(CoreError::arrow(filtered.status().ToString()));
    out.batch = filtered->record_batch();
    for (auto& col : out.vectors) {
      if (col.size() != out.stored_rows) continue;  // the primary, held flat
      Vectors kept;
      kept.reserve(out.stored_rows - out.removed_rows);
      for (std::uint64_t r = 0; r < out.stored_rows; ++r)
        if (keep_row[r]) kept.push_back(std::move(col[r]));
      col = std::move(kept);
    }
    out.live_mask = std::move(keep_row);
  }
  return out;
}

std::string rewrite_key(std::string_view prefix) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  std::random_device rd;
  return fmt::format("data/{}-{}-{:08x}.parquet", prefix, std::max<std::int64_t>(ms, 0), rd());
}

Result<catalog::DataFileEntry> write_rewritten_file(const RewriteContext& ctx,
                                                    RewriteInput&& in) {
  if (in.policies.empty() || in.vectors.size() != in.policies.size())
    return fail(CoreError::invalid_argument("a rewritten file needs its vector columns"));
  const core::VectorStoragePolicy& primary = in.policies.front();
  const auto rows = static_cast<std::uint64_t>(in.batch->num_rows());
  // A prebuilt graph may hold the primary column's vectors instead of
  // `vectors` (the caller checked them).
  const bool vectors_in_graph = (in.prebuilt_graph || in.build_graph) && in.vectors.size() == 1 &&
                                in.vectors[0].empty() && rows > 0;
  for (std::size_t i = vectors_in_graph ? 1 : 0; i < in.policies.size(); ++i)
    FX_TRY(validate_embeddings(in.vectors[i], in.policies[i], rows));

  // The table's field ids, as every writer gives them.
  FieldIdPlan ids(ctx.table.schema_fields, ctx.table.last_column_id);
  ids.assign(*in.batch->schema());
  const auto batch = ids.annotate(*in.batch);
  file::VectorFileWriter config;
  config.policy = primary;
  config.field_ids = parquet::TableFieldIds{ids.vector_id(primary)};
  config.index = in.index;
  config.fts_blob = in.fts_blob;

  std::vector<std::string> skip;
  for (const auto& p : in.policies) skip.push_back(p.column_name);
  parquet::Bytes bytes;
  catalog::DataFileEntry entry;
  std::optional<std::vector<std::uint8_t>> streamed_footer;  // the file is stored already
  if (in.deferred) {
    FX_ASSIGN_OR_RETURN(parquet::ParquetFile pq, file::write_parquet_only(config, *batch, in.vectors[0]));
    bytes = std::move(pq.bytes);
    const vec::BoundingSphere sphere =
        vec::centroid_and_radius(in.vectors[0], static_cast<std::uint8_t>(primary.metric));
    entry = catalog::DataFileEntry::deferred(in.key, rows, static_cast<std::uint64_t>(bytes->size()),
                                             sphere.centroid, sphere.radius, primary.column_name,
                                             primary.dim);
  } else {
    if (in.prebuilt_graph || in.build_graph) {
      if (in.policies.size() != 1)
        return fail(CoreError::invalid_argument("a prebuilt graph serves a single vector column"));
      // Written to the store as it is made: the file (its vector column and
      // the graph's vectors again) is never held beside the graph. Nothing
      // is at the key unless the whole file was written.
      FX_ASSIGN_OR_RETURN(std::unique_ptr<store::PutStream> put, ctx.store->put_stream(in.key));
      std::optional<file::StreamedFile> ahead;
      if (in.build_graph && vectors_in_graph && !config.fts_blob) {
        // The graph's size is needed only for the section's end.
        FX_ASSIGN_OR_RETURN(ahead, stream_while_building(*put, config, *batch, in));
        if (!ahead) {
          FX_ASSIGN_OR_RETURN(put, ctx.store->put_stream(in.key));
        }
      } else if (in.build_graph) {
        in.prebuilt_graph = in.build_graph();
      }
      in.build_graph = nullptr;
      const file::ByteSink sink = [&](std::span<const std::uint8_t> b) { return put->write(b); };
      auto written = ahead              ? Result<file::StreamedFile>(std::move(*ahead))
                     : vectors_in_graph ? file::write_with_prebuilt_hnsw_to(config, *batch, *in.prebuilt_graph, sink)
                                        : file::write_with_prebuilt_hnsw_to(config, *batch, in.vectors[0],
                                                                            *in.prebuilt_graph, sink);
      if (!written) return fail(std::move(written).error());
      in.prebuilt_graph.reset();
      std::vector<Vectors>().swap(in.vectors);
      return_freed_heap_pages();
      FX_TRY(put->commit());
      put.reset();
      auto checked = check_streamed_file(*ctx.store, in.key, *written, primary);
      if (!checked) {
        // Stored but unusable; it was never listed.
        if (auto st = ctx.store->delete_(in.key); !st)
          FX_LOG_WARN(kCompactionTarget, "fenwix: could not remove the unusable file {}: {}", in.key,
                      st.error().to_string());
        return fail(std::move(checked).error());
      }
      entry = std::move(*checked);
      streamed_footer = std::move(written->footer);
    } else {
      config.fts = in.fts;
      std::vector<file::VectorColumn> cols;
      for (std::size_t i = 0; i < in.policies.size(); ++i) cols.push_back({&in.policies[i], &in.vectors[i]});
      FX_ASSIGN_OR_RETURN(bytes, file::write_multi(config, *batch, cols));
    }
    if (!streamed_footer) {
      // Not held beside the file and the graph the check decodes.
      std::vector<Vectors>().swap(in.vectors);
      return_freed_heap_pages();
      file::VectorFileReader reader(bytes, primary.column_name, primary.dim);
      FX_TRY(reader.load_index_checked());
      FX_ASSIGN_OR_RETURN(entry, indexed_entry_from_bytes(in.key, bytes, in.policies, rows));
    }
  }
  entry.column_stats = streamed_footer ? field_stats_json(*streamed_footer, skip)
                                       : field_stats_json(parquet::as_span(bytes), skip);
  if (in.schema_update) *in.schema_update = ids.schema_update();
  if (in.field_ids) *in.field_ids = ids.used();
  entry.partition_value = in.partition_value;
  entry.partition_empty_parts = in.partition_empty_parts;
  entry.batch_id = in.batch_id;
  entry.embedding_model = in.embedding_model;
  if (streamed_footer) return entry;
  FX_TRY(ctx.store->put(in.key, store::Bytes(std::shared_ptr<const void>(bytes, bytes->data()),
                                             bytes->data(), static_cast<std::size_t>(bytes->size()))));
  return entry;
}

}  // namespace fenwix::query::maintenance
