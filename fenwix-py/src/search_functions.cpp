// search, search_with_data, search_text and search_multimodal: the read
// functions over a table's data files; delete_rows and delete_where.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include <arrow/buffer.h>
#include <arrow/io/memory.h>
#include <arrow/ipc/writer.h>
#include <fmt/format.h>

#include "fenwix/core/spellings.h"
#include "common/log.h"
#include "fenwix/py/args.h"
#include "fenwix/py/batch.h"
#include "fenwix/py/call_frame.h"
#include "fenwix/py/module.h"
#include "fenwix/py/policy_args.h"
#include "fenwix/query/deletes/deletes.h"
#include "fenwix/query/search/search.h"

namespace fenwix::py {
namespace {

namespace search = query::search;

PyResult<std::optional<CatalogOpts>> opt_catalog_opts(PyObject* o) {
  return to_optional(o, "catalog_opts", to_str_map);
}

// Digits with an optional leading "+", nothing else, no overflow.
std::optional<std::uint32_t> parse_u32_property(const catalog::StringMap& props, const std::string& key) {
  auto it = props.find(key);
  if (it == props.end()) return std::nullopt;
  return core::u32_from_stored_text(it->second);
}

std::string vector_column_of(const catalog::LoadedTable& t) {
  auto it = t.properties.find("fenwix.vector-column");
  return it == t.properties.end() ? std::string("embedding") : it->second;
}

std::string debug_text(const std::optional<std::string>& v, std::size_t cap = std::string::npos) {
  if (!v) return "None";
  std::string_view s = *v;
  if (s.size() > cap) {
    std::size_t cut = cap;
    // Back to a character boundary so the preview stays valid text.
    while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
    s = s.substr(0, cut);
  }
  std::string out = "Some(\"";
  for (char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(c));
    } else {
      out += c;
    }
  }
  return out + "\")";
}

PyObject* hits_to_list(const std::vector<search::SearchHit>& hits, const char* distance_key, bool negate) {
  Ref list = Ref::steal(checked(PyList_New(static_cast<Py_ssize_t>(hits.size()))));
  for (std::size_t i = 0; i < hits.size(); ++i) {
    Ref d = Ref::steal(checked(PyDict_New()));
    const float dist = negate ? -hits[i].distance : hits[i].distance;
    Ref row = new_uint(hits[i].row_id), distance = new_float(static_cast<double>(dist)),
        file = new_str(hits[i].file);
    if (PyDict_SetItemString(d.get(), "row_id", row.get()) < 0 ||
        PyDict_SetItemString(d.get(), distance_key, distance.get()) < 0 ||
        PyDict_SetItemString(d.get(), "file", file.get()) < 0) {
      return nullptr;
    }
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), d.release());
  }
  return list.release();
}

// ---- search / search_with_data ----

constexpr Param kSearchParams[] = {
    {"path", true},      {"query", true},   {"top_k"},           {"partition_filter"},
    {"hybrid_text"},     {"text_column"},   {"bm25_weight"},     {"pruning_threshold"},
    {"ef_search"},       {"rerank_factor"}, {"catalog_opts"},    {"strict_deletes"},
};

struct SearchCall {
  std::string path;
  std::vector<float> query;
  search::SearchOptions options;
  std::optional<std::string> hybrid_text;
  std::optional<CatalogOpts> opts;
  bool text_column_given = false;  // else the table decides (default_text_column)
};

PyResult<SearchCall> convert_search_args(const Signature& sig, PyObject* args, PyObject* kwargs) {
  PyObject* a[12];
  if (!match_args(sig, args, kwargs, a)) return raised();
  SearchCall c;
  auto path = to_text(a[0], "path");
  if (!path) return raised();
  c.path = std::move(*path);
  auto query = to_f32_list(a[1], "query");
  if (!query) return raised();
  c.query = std::move(*query);
  auto top_k = or_default(a[2], "top_k", std::uint64_t{10}, to_u64);
  if (!top_k) return raised();
  auto partition = to_optional(a[3], "partition_filter", to_text);
  if (!partition) return raised();
  auto hybrid_text = to_optional(a[4], "hybrid_text", to_text);
  if (!hybrid_text) return raised();
  auto text_column = or_default(a[5], "text_column", std::string("chunk_text"), to_text);
  if (!text_column) return raised();
  auto weight = or_default(a[6], "bm25_weight", 0.5f, to_f32);
  if (!weight) return raised();
  if (std::isnan(*weight)) return raise(PyExc_ValueError, "bm25_weight must be a number, not NaN");
  auto pruning = to_optional(a[7], "pruning_threshold", to_f32);
  if (!pruning) return raised();
  if (*pruning && std::isnan(**pruning))
    return raise(PyExc_ValueError, "pruning_threshold must be a number, not NaN");
  auto ef = to_optional(a[8], "ef_search", to_u64);
  if (!ef) return raised();
  auto rerank = to_optional(a[9], "rerank_factor", to_u64);
  if (!rerank) return raised();
  auto opts = opt_catalog_opts(a[10]);
  if (!opts) return raised();
  auto strict = or_default(a[11], "strict_deletes", true, to_bool);
  if (!strict) return raised();
  c.options.top_k = *top_k;
  c.options.partition_filter = std::move(*partition);
  if (*hybrid_text) {
    search::HybridConfig h;
    h.text = **hybrid_text;
    h.text_columns = {std::move(*text_column)};
    float w = *weight;
    if (w < 0.0f) w = 0.0f;
    if (w > 1.0f) w = 1.0f;
    h.bm25_weight = w;
    h.min_max_fusion = false;
    c.options.hybrid = std::move(h);
  }
  c.options.pruning_threshold = pruning->value_or(std::numeric_limits<float>::infinity());
  c.options.ef_search = *ef;
  c.options.rerank_factor = *rerank;
  c.options.strict_deletes = *strict;
  c.hybrid_text = std::move(*hybrid_text);
  c.opts = std::move(*opts);
  c.text_column_given = a[5] != nullptr;
  return c;
}

struct SearchRun {
  std::vector<search::SearchHit> hits;
  catalog::TableSnapshot snapshot;  // the one the search read
  std::string column;
  std::uint32_t dim = 0;
  CatalogHandle handle;
};

PyResult<SearchRun> run_search(const char* name, SearchCall& c, runtime::Runtime& rt) {
  if (common::log::enabled(common::log::Level::Debug)) {
    common::log::emit(common::log::Level::Debug, "fenwix",
                      fmt::format("fenwix-py: {} path={} dim={} top_k={} partition={} hybrid={}", name, c.path,
                                  c.query.size(), c.options.top_k, debug_text(c.options.partition_filter),
                                  debug_text(c.hybrid_text, 50)));
  }
  auto handle = catalog_from_opts(c.path, c.opts);
  if (!handle) return raised();
  const catalog::TableIdent ident = default_table_ident();
  SearchRun run;
  auto err = block_on([&]() -> Status {
    auto loaded = handle->catalog->load_snapshot(ident);
    if (!loaded) return std::unexpected(loaded.error());
    run.snapshot = std::move(*loaded);
    run.dim = parse_u32_property(run.snapshot.table.properties, "fenwix.vector-dim")
                  .value_or(static_cast<std::uint32_t>(c.query.size()));
    run.column = vector_column_of(run.snapshot.table);
    if (c.options.hybrid && !c.text_column_given)
      c.options.hybrid->text_columns = {search::default_text_column(run.snapshot.table)};
    auto hits = search::search_inner(rt, *handle->catalog, handle->store, ident, c.query, run.column, run.dim,
                                     c.options, &run.snapshot);
    if (!hits) return std::unexpected(hits.error());
    run.hits = std::move(*hits);
    return {};
  });
  if (!err) return raise_core(err.error());
  run.handle = std::move(*handle);
  return run;
}

constexpr Signature kSearchSig{"search()", kSearchParams};

PyObject* search_body(PyObject* args, PyObject* kwargs) {
  auto call = convert_search_args(kSearchSig, args, kwargs);
  if (!call) return nullptr;
  auto rt = create_runtime();
  if (!rt) return nullptr;
  auto run = run_search("search", *call, **rt);
  if (!run) return nullptr;
  return hits_to_list(run->hits, "distance", false);
}

constexpr Signature kSearchDataSig{"search_with_data()", kSearchParams};

PyObject* search_with_data_body(PyObject* args, PyObject* kwargs) {
  auto call = convert_search_args(kSearchDataSig, args, kwargs);
  if (!call) return nullptr;
  auto rt = create_runtime();
  if (!rt) return nullptr;
  auto run = run_search("search_with_data", *call, **rt);
  if (!run) return nullptr;
  std::shared_ptr<arrow::Buffer> bytes;
  std::string arrow_error;
  // The vector column is decoded from the index sections and appended by the
  // fetch itself; left among the schema fields it would also come back as a
  // second, empty column of the same name.
  std::vector<catalog::IcebergField> fields;
  for (const catalog::IcebergField& f : run->snapshot.table.schema_fields) {
    if (f.name != run->column) fields.push_back(f);
  }
  auto fetched = block_on([&]() -> Result<std::shared_ptr<arrow::RecordBatch>> {
    auto batch = search::fetch_rows(run->hits, run->handle.store, fields, run->column,
                                    static_cast<std::int32_t>(run->dim));
    if (!batch) return batch;
    // The IPC file is written while the lock is still released.
    auto file = ipc_file_bytes(**batch);
    if (file.ok()) {
      bytes = *file;
    } else {
      arrow_error = file.status().ToString();
    }
    return batch;
  });
  if (!fetched) return raise_core(fetched.error()), nullptr;
  if (!arrow_error.empty()) return raise(PyExc_ValueError, arrow_error), nullptr;
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes->data()), bytes->size());
}

// The arguments and the ranking, alike for search and search_with_data.
#define FX_SEARCH_ARGS_DOC \
    "Args:\n" \
    "    path: the table's location (a folder, file://, s3://, s3a://, gs:// or az:// URL).\n" \
    "    query: the query vector, a sequence of numbers (a list or a numpy array), taken\n" \
    "        as 32-bit floats. Its length must be the table's dimension; NaN and infinite\n" \
    "        values are refused.\n" \
    "    top_k: the number of hits, 0 to 100000 (default 10).\n" \
    "    partition_filter: search only the data files whose partition value is exactly\n" \
    "        this text: the value of the partition column after its transform (identity\n" \
    "        or truncate[W]); on a table of several partition fields, their values in the\n" \
    "        table's field order joined by \"\\x1f\" (the value alone, not \"column=value\").\n" \
    "        Refused on a table without partitions. None (default) searches every file.\n" \
    "    hybrid_text: a query text. When given, each data file's nearest rows (a pool of\n" \
    "        max(10 * top_k, top_k * rerank_factor)) are ranked by BM25 against it, with\n" \
    "        the table's BM25 statistics, and the vector and BM25 ranks are fused by\n" \
    "        reciprocal rank fusion. None (default): vector search alone.\n" \
    "    text_column: with `hybrid_text`, the column whose texts are scored. Omitted, it\n" \
    "        is \"chunk_text\", or \"text\" (the column write_batch stores) when the table\n" \
    "        has no \"chunk_text\" column but a \"text\" one.\n" \
    "    bm25_weight: with `hybrid_text`, the weight w of the BM25 rank, clamped to 0.0\n" \
    "        to 1.0 (NaN refused); the vector rank weighs 1 - w. Default 0.5.\n" \
    "    pruning_threshold: skip a data file when a lower bound on the distance from\n" \
    "        `query` to any of its vectors (from the file's centroid and radius) is above\n" \
    "        this distance; files of dot-product tables are never skipped. None\n" \
    "        (default): no file is skipped.\n" \
    "    ef_search: the HNSW search's candidate list size, the same for every file; at\n" \
    "        least the number of rows asked of a file is used. None (default): each file\n" \
    "        its own, from the rows its graph holds: 50 up to 50,000 rows, then 50 per\n" \
    "        50,000 rows (100 for 100,000, 1000 for 1,000,000), so a compacted file\n" \
    "        keeps the recall its inputs gave.\n" \
    "    rerank_factor: ask each file's index for top_k * rerank_factor candidates and\n" \
    "        re-score them exactly from the stored vectors before the best top_k are\n" \
    "        kept. None (default): index distances as they are (IVF-PQ candidates are\n" \
    "        always re-scored, four times over-fetched).\n" \
    "    catalog_opts: the catalog options, a dict of str to str (see help(_fenwix));\n" \
    "        None (default): the file-system catalog at `path`.\n" \
    "    strict_deletes: True (default): a deletion vector or equality-delete file that\n" \
    "        cannot be read fails the call. False: it is logged and its rows may appear."

#define FX_SEARCH_RANK_DOC \
    "The distance is the table's metric: cosine 1 - cos, euclidean the L2 distance,\n" \
    "dot_product -dot, normalized_cosine 1 - dot; lower is nearer. Vectors are compared\n" \
    "as stored (f16 by default, see TableWriter's `precision`). With `hybrid_text` the\n" \
    "distance is the negated fused score -((1 - w) / (60 + vector rank) + w / (60 + BM25\n" \
    "rank)), ranks counted from 0 among all candidates: lower is still better. Rows\n" \
    "removed by deletes are never hits."

constexpr const char kSearchDoc[] =
    "search(path, query, top_k=10, partition_filter=None, hybrid_text=None, text_column=\"chunk_text\", bm25_weight=0.5, pruning_threshold=None, ef_search=None, rerank_factor=None, catalog_opts=None, strict_deletes=True)\n"
    "--\n"
    "\n"
    "Search a table for the top-k nearest vectors to `query`.\n"
    "\n"
    "With `hybrid_text`, a larger HNSW candidate pool of each Fenwix data file is\n"
    "re-scored with BM25 against `hybrid_text` and fused via RRF; this needs BM25\n"
    "statistics accumulated at write time via `TableWriter(bm25_text_column=...)`.\n"
    "\n"
    ""
    FX_SEARCH_ARGS_DOC
    "\n"
    "\n"
    "Returns:\n"
    "    list[dict] with \"row_id\" (int), \"distance\" (float) and \"file\" (str), nearest\n"
    "    first: \"file\" is the data file's full location and \"row_id\" the row's position\n"
    "    in it (read the rows with search_with_data, or from the file with pyarrow).\n"
    "\n"
    ""
    FX_SEARCH_RANK_DOC;

constexpr const char kSearchDataDoc[] =
    "search_with_data(path, query, top_k=10, partition_filter=None, hybrid_text=None, text_column=\"chunk_text\", bm25_weight=0.5, pruning_threshold=None, ef_search=None, rerank_factor=None, catalog_opts=None, strict_deletes=True)\n"
    "--\n"
    "\n"
    "Search a table and fetch the full row data for top-k results.\n"
    "\n"
    "Searches as `search` does (same arguments, same ranking), then reads the hits'\n"
    "rows from their Fenwix data files.\n"
    "\n"
    ""
    FX_SEARCH_ARGS_DOC
    "\n"
    "\n"
    "Returns:\n"
    "    bytes: an Arrow IPC file (read it with pyarrow.ipc.open_file(data).read_all())\n"
    "    holding one record batch: all Parquet columns of the matched rows (the vector\n"
    "    column decoded as fixed_size_list<float>), plus a `_distance: float32` column\n"
    "    appended at the end, rows ordered by ascending distance (nearest first). No hits\n"
    "    give a batch without columns or rows.\n"
    "\n"
    ""
    FX_SEARCH_RANK_DOC;

// ---- search_text ----

constexpr Param kTextParams[] = {{"path", true}, {"query_text", true}, {"top_k"},
                                 {"text_column"}, {"partition_filter"}, {"catalog_opts"}};
constexpr Signature kTextSig{"search_text()", kTextParams};

PyObject* search_text_body(PyObject* args, PyObject* kwargs) {
  PyObject* a[6];
  if (!match_args(kTextSig, args, kwargs, a)) return nullptr;
  auto path = to_text(a[0], "path");
  if (!path) return nullptr;
  auto query = to_text(a[1], "query_text");
  if (!query) return nullptr;
  auto top_k = or_default(a[2], "top_k", std::uint64_t{10}, to_u64);
  if (!top_k) return nullptr;
  auto column = or_default(a[3], "text_column", std::string("chunk_text"), to_text);
  if (!column) return nullptr;
  auto partition = to_optional(a[4], "partition_filter", to_text);
  if (!partition) return nullptr;
  auto opts = opt_catalog_opts(a[5]);
  if (!opts) return nullptr;
  auto rt = create_runtime();
  if (!rt) return nullptr;
  auto handle = catalog_from_opts(*path, *opts);
  if (!handle) return nullptr;
  const bool column_given = a[3] != nullptr;
  auto hits = block_on([&]() -> Result<std::vector<search::SearchHit>> {
    std::vector<std::string> columns{*column};
    if (column_given || *top_k > search::kMaxTopK)  // argument errors come before storage
      return search::search_text(*handle->catalog, handle->store, default_table_ident(), *query, *top_k,
                                 columns, *partition);
    // Without a text column the table decides; the search reads the same snapshot.
    auto snapshot = handle->catalog->load_snapshot(default_table_ident());
    if (!snapshot) return std::unexpected(snapshot.error());
    columns = {search::default_text_column(snapshot->table)};
    return search::search_text(*handle->catalog, handle->store, default_table_ident(), *query, *top_k, columns,
                               *partition, &*snapshot);
  });
  if (!hits) return raise_core(hits.error()), nullptr;
  return hits_to_list(*hits, "distance", false);
}

constexpr const char kTextDoc[] =
    "search_text(path, query_text, top_k=10, text_column=\"chunk_text\", partition_filter=None, catalog_opts=None)\n"
    "--\n"
    "\n"
    "Pure BM25 full-text search (no vector query required).\n"
    "\n"
    "Rows of the Fenwix table are ranked by BM25 score against `query_text`. A data file\n"
    "with a full-text index (TableWriter's `fts_text_columns`) is searched through it,\n"
    "and `query_text` is read in the full-text query syntax (words, \"phrases\",\n"
    "\"phrase\"~N, AND, OR, NOT, +word, -word, word^2, parentheses; see the README); a text\n"
    "that does not parse is searched as plain words. Other files are scanned and their\n"
    "rows scored by the query's words, with the IDF statistics accumulated at write time\n"
    "via `TableWriter(bm25_text_column=...)`; the cost of a scan is O(N) in the rows,\n"
    "best for small and medium tables or offline ranking.\n"
    "\n"
    "Args:\n"
    "    path: the table's location (a folder, file://, s3://, s3a://, gs:// or az:// URL).\n"
    "    query_text: the query text.\n"
    "    top_k: the number of hits, 0 to 100000 (default 10).\n"
    "    text_column: the column whose texts are scored in files without a full-text\n"
    "        index. Omitted, it is \"chunk_text\", or \"text\" (the column write_batch\n"
    "        stores) when the table has no \"chunk_text\" column but a \"text\" one. A\n"
    "        column no data file holds is refused.\n"
    "    partition_filter: search only the data files whose partition value is exactly\n"
    "        this text (as for `search`). None (default): every file.\n"
    "    catalog_opts: the catalog options, a dict of str to str (see help(_fenwix));\n"
    "        None (default): the file-system catalog at `path`.\n"
    "\n"
    "Returns:\n"
    "    list[dict] with \"row_id\" (int), \"distance\" (float) and \"file\" (str), best first,\n"
    "    where `distance` is the negated BM25 score (lower is more relevant, like the\n"
    "    vector search convention); rows without any query term are no hits. Rows\n"
    "    removed by deletes are never hits. \"file\" is the data file's full location and\n"
    "    \"row_id\" the row's position in it: read the rows from the file with pyarrow\n"
    "    (see the README).";

// ---- search_multimodal ----

constexpr Param kMultiParams[] = {{"path", true},       {"queries", true}, {"top_k"},
                                  {"dim"},              {"partition_filter"}, {"ef_search"},
                                  {"pruning_threshold"}, {"rerank_factor"}, {"catalog_opts"},
                                  {"strict_deletes"}};
constexpr Signature kMultiSig{"search_multimodal()", kMultiParams};

struct QueryTuple {
  std::string column;
  std::vector<float> vector;
  float weight;
};

PyResult<std::vector<QueryTuple>> to_query_tuples(PyObject* o) {
  const char* name = "queries";
  auto items = tuple_items(o, name, 3);
  if (!items) return raised();
  std::vector<QueryTuple> out;
  for (const Ref& item : *items) {
    auto column = to_text(PyTuple_GET_ITEM(item.get(), 0), name);
    if (!column) return raised();
    auto vector = to_f32_list(PyTuple_GET_ITEM(item.get(), 1), name);
    if (!vector) return raised();
    auto weight = to_f32(PyTuple_GET_ITEM(item.get(), 2), name);
    if (!weight) return raised();
    out.push_back(QueryTuple{std::move(*column), std::move(*vector), *weight});
  }
  return out;
}

PyObject* search_multimodal_body(PyObject* args, PyObject* kwargs) {
  PyObject* a[10];
  if (!match_args(kMultiSig, args, kwargs, a)) return nullptr;
  auto path = to_text(a[0], "path");
  if (!path) return nullptr;
  auto queries = to_query_tuples(a[1]);
  if (!queries) return nullptr;
  auto top_k = or_default(a[2], "top_k", std::uint64_t{10}, to_u64);
  if (!top_k) return nullptr;
  auto dim = to_optional(a[3], "dim", to_u32);
  if (!dim) return nullptr;
  auto partition = to_optional(a[4], "partition_filter", to_text);
  if (!partition) return nullptr;
  auto ef = to_optional(a[5], "ef_search", to_u64);
  if (!ef) return nullptr;
  auto pruning = to_optional(a[6], "pruning_threshold", to_f32);
  if (!pruning) return nullptr;
  if (*pruning && std::isnan(**pruning))
    return raise(PyExc_ValueError, "pruning_threshold must be a number, not NaN"), nullptr;
  auto rerank = to_optional(a[7], "rerank_factor", to_u64);
  if (!rerank) return nullptr;
  auto opts = opt_catalog_opts(a[8]);
  if (!opts) return nullptr;
  auto strict = or_default(a[9], "strict_deletes", true, to_bool);
  if (!strict) return nullptr;
  auto rt = create_runtime();
  if (!rt) return nullptr;
  auto handle = catalog_from_opts(*path, *opts);
  if (!handle) return nullptr;
  search::SearchOptions options;
  options.top_k = *top_k;
  options.partition_filter = *partition;
  options.ef_search = *ef;
  options.pruning_threshold = pruning->value_or(std::numeric_limits<float>::infinity());
  options.rerank_factor = *rerank;
  options.strict_deletes = *strict;
  const catalog::TableIdent ident = default_table_ident();
  auto hits = block_on([&]() -> Result<std::vector<search::SearchHit>> {
    auto loaded = handle->catalog->load_table(ident);
    if (!loaded) return std::unexpected(loaded.error());
    const catalog::StringMap& props = loaded->properties;
    std::string main_column;
    if (auto it = props.find("fenwix.vector-column"); it != props.end()) main_column = it->second;
    std::uint32_t table_dim = 0;
    if (*dim) {
      table_dim = **dim;
    } else if (auto d = parse_u32_property(props, "fenwix.vector-dim")) {
      table_dim = *d;
    } else if (!queries->empty()) {
      table_dim = static_cast<std::uint32_t>(queries->front().vector.size());
    }
    std::vector<search::ModalQuery> modal;
    for (const QueryTuple& q : *queries) {
      search::ModalQuery m;
      m.column = q.column;
      m.vector = q.vector;
      m.weight = q.weight;
      if (q.column == main_column) {
        m.dim = table_dim;
      } else {
        m.dim = parse_u32_property(props, "fenwix.dim-" + q.column)
                    .value_or(static_cast<std::uint32_t>(q.vector.size()));
      }
      modal.push_back(std::move(m));
    }
    return search::search_multimodal(**rt, *handle->catalog, handle->store, ident, modal, *top_k, options);
  });
  if (!hits) return raise_core(hits.error()), nullptr;
  return hits_to_list(*hits, "rrf_score", true);
}

constexpr const char kMultiDoc[] =
    "search_multimodal(path, queries, top_k=10, dim=None, partition_filter=None, ef_search=None, pruning_threshold=None, rerank_factor=None, catalog_opts=None, strict_deletes=True)\n"
    "--\n"
    "\n"
    "Cross-modal search: run independent searches across N vector columns and\n"
    "fuse the results using Reciprocal Rank Fusion (RRF).\n"
    "\n"
    "Each query searches its column of the Fenwix table for min(top_k * max(N, 2), 1000)\n"
    "hits; a row then scores weight / (61 + r) for each list it appears in at position r\n"
    "(from 0), summed over the lists.\n"
    "\n"
    "Args:\n"
    "    path: the table's location (as for `search`).\n"
    "    queries: list of (column_name, query_vec, weight) tuples; weight is the relative\n"
    "        importance (1.0 = equal; typically 0.7 for text, 0.3 for image). At least\n"
    "        one query.\n"
    "    top_k: number of final fused results, 0 to 100000 (default 10).\n"
    "    dim: the dimension of the table's main vector column; auto-detected from table\n"
    "        metadata when None (default). A further column's dimension is always its\n"
    "        own recorded one (or its query's length).\n"
    "    partition_filter: search only the data files whose partition value is exactly\n"
    "        this text (as for `search`). None (default): every file.\n"
    "    ef_search: the HNSW search's candidate list size of each search (as for\n"
    "        `search`). None (default): each file's own, from its rows (as for `search`).\n"
    "    pruning_threshold: the file-skipping distance of each search (as for `search`).\n"
    "        None (default): no file is skipped.\n"
    "    rerank_factor: exact re-scoring of each search's index candidates (as for\n"
    "        `search`). None (default): none.\n"
    "    catalog_opts: the catalog options, a dict of str to str (see help(_fenwix));\n"
    "        None (default): the file-system catalog at `path`.\n"
    "    strict_deletes: True (default): an unreadable deletion vector or equality-delete\n"
    "        file fails the call; False: it is logged and its rows may appear.\n"
    "\n"
    "Returns:\n"
    "    list[dict] with \"row_id\" (int), \"rrf_score\" (float, higher is better) and \"file\"\n"
    "    (str), best first.";

// ---- delete_rows / delete_where ----

constexpr Param kDeleteRowsParams[] = {{"table_path", true}, {"file_path", true}, {"row_ids", true},
                                       {"catalog_opts"}};
constexpr Signature kDeleteRowsSig{"delete_rows()", kDeleteRowsParams};

PyObject* delete_rows_body(PyObject* args, PyObject* kwargs) {
  PyObject* a[4];
  if (!match_args(kDeleteRowsSig, args, kwargs, a)) return nullptr;
  auto path = to_text(a[0], "table_path");
  if (!path) return nullptr;
  auto file = to_text(a[1], "file_path");
  if (!file) return nullptr;
  auto items = sequence_items(a[2]);
  if (!items) return with_note("row_ids"), nullptr;
  std::vector<std::uint32_t> rows;
  rows.reserve(items->size());
  for (const Ref& item : *items) {
    auto r = to_u32(item.get(), "row_ids");
    if (!r) return nullptr;
    rows.push_back(*r);
  }
  auto opts = opt_catalog_opts(a[3]);
  if (!opts) return nullptr;
  auto rt = create_runtime();
  if (!rt) return nullptr;
  auto handle = catalog_from_opts(*path, *opts);
  if (!handle) return nullptr;
  auto st = block_on([&] {
    return query::deletes::delete_rows(*handle->catalog, handle->store, default_table_ident(), *file, rows);
  });
  if (!st) return raise_core(st.error()), nullptr;
  return Py_NewRef(Py_None);
}

constexpr const char kDeleteRowsDoc[] =
    "delete_rows(table_path, file_path, row_ids, catalog_opts=None)\n"
    "--\n"
    "\n"
    "Mark rows of one Fenwix data file as deleted with a deletion vector and commit a\n"
    "snapshot. Works only on tables of format version 3 or above: raises ValueError\n"
    "when the table's format version is below 3 or `file_path` is not a file of the\n"
    "current snapshot. The data file itself is not modified; repeated deletes on one\n"
    "file accumulate.\n"
    "\n"
    "Args:\n"
    "    table_path: the table's location (a folder, file://, s3://, s3a://, gs:// or\n"
    "        az:// URL).\n"
    "    file_path: the data file, as a search hit's \"file\" or info()'s paths give it.\n"
    "    row_ids: the rows' positions in that file (a search hit's \"row_id\"), a sequence\n"
    "        of int in the unsigned 32-bit range.\n"
    "    catalog_opts: the catalog options, a dict of str to str (see help(_fenwix));\n"
    "        None (default): the file-system catalog at `table_path`.\n"
    "\n"
    "Returns:\n"
    "    None.";

constexpr Param kDeleteWhereParams[] = {{"table_path", true}, {"column", true}, {"values", true},
                                        {"catalog_opts"}};
constexpr Signature kDeleteWhereSig{"delete_where()", kDeleteWhereParams};

PyObject* delete_where_body(PyObject* args, PyObject* kwargs) {
  PyObject* a[4];
  if (!match_args(kDeleteWhereSig, args, kwargs, a)) return nullptr;
  auto path = to_text(a[0], "table_path");
  if (!path) return nullptr;
  auto column = to_text(a[1], "column");
  if (!column) return nullptr;
  auto values = to_str_list(a[2], "values");
  if (!values) return nullptr;
  auto opts = opt_catalog_opts(a[3]);
  if (!opts) return nullptr;
  auto rt = create_runtime();
  if (!rt) return nullptr;
  auto handle = catalog_from_opts(*path, *opts);
  if (!handle) return nullptr;
  auto st = block_on([&] {
    return query::deletes::delete_where(*handle->catalog, handle->store, default_table_ident(), *column,
                                        *values);
  });
  if (!st) return raise_core(st.error()), nullptr;
  return Py_NewRef(Py_None);
}

constexpr const char kDeleteWhereDoc[] =
    "delete_where(table_path, column, values, catalog_opts=None)\n"
    "--\n"
    "\n"
    "Delete every row of the Fenwix table whose `column` equals one of `values`: writes\n"
    "an equality-delete file and commits a delete snapshot that keeps all existing data\n"
    "files. Rows written later are not affected.\n"
    "\n"
    "Args:\n"
    "    table_path: the table's location (a folder, file://, s3://, s3a://, gs:// or\n"
    "        az:// URL).\n"
    "    column: the column compared.\n"
    "    values: the values to delete, a sequence of str, each read as a value of the\n"
    "        column's type (int, long, float, double and string columns only). An empty\n"
    "        sequence deletes nothing and commits nothing.\n"
    "    catalog_opts: the catalog options, a dict of str to str (see help(_fenwix));\n"
    "        None (default): the file-system catalog at `table_path`.\n"
    "\n"
    "Returns:\n"
    "    None.";

}  // namespace

PyMethodDef search_def = {"search", FX_PY_VARARGS(search_body), METH_VARARGS | METH_KEYWORDS, kSearchDoc};
PyMethodDef search_with_data_def = {"search_with_data", FX_PY_VARARGS(search_with_data_body),
                                    METH_VARARGS | METH_KEYWORDS, kSearchDataDoc};
PyMethodDef search_text_def = {"search_text", FX_PY_VARARGS(search_text_body), METH_VARARGS | METH_KEYWORDS,
                               kTextDoc};
PyMethodDef search_multimodal_def = {"search_multimodal", FX_PY_VARARGS(search_multimodal_body),
                                     METH_VARARGS | METH_KEYWORDS, kMultiDoc};
PyMethodDef delete_rows_def = {"delete_rows", FX_PY_VARARGS(delete_rows_body), METH_VARARGS | METH_KEYWORDS,
                               kDeleteRowsDoc};
PyMethodDef delete_where_def = {"delete_where", FX_PY_VARARGS(delete_where_body), METH_VARARGS | METH_KEYWORDS,
                                kDeleteWhereDoc};

}  // namespace fenwix::py
