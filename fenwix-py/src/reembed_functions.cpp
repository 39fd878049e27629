// migrate_embeddings, backfill_vector_column and decay_memories: the Python
// callables wrapped as core callbacks, run on the call's runtime.
#include <cstring>
#include <utility>

#include "fenwix/core/spellings.h"
#include "fenwix/py/args.h"
#include "fenwix/py/call_frame.h"
#include "fenwix/py/guard.h"
#include "fenwix/py/module.h"
#include "fenwix/py/policy_args.h"
#include "fenwix/query/maintenance/maintenance.h"
#include "fenwix/query/maintenance/reembed.h"

namespace fenwix::py {
namespace {

namespace mt = query::maintenance;

// A strong reference that is released under the lock when the last copy of
// a callback goes (queued when this thread does not hold it).
std::shared_ptr<PyObject> shared_ref(PyObject* o) {
  Py_INCREF(o);
  return std::shared_ptr<PyObject>(o, [](PyObject* p) { release_later(p); });
}

// The rendered pending exception; the exception is cleared.
std::string take_exception() {
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  Ref t = Ref::steal(type), v = Ref::steal(value), b = Ref::steal(tb);
  return v ? render_exception(v.get()) : std::string("?");
}

// The wrapped embed_fn: called on the thread that waits for the operation,
// which takes the lock back for the call.
mt::EmbedFn wrap_embed_fn(PyObject* callable) {
  auto fn = shared_ref(callable);
  return [fn](const std::vector<std::string>& texts) -> Result<std::vector<std::vector<float>>> {
    GilScope gil;
    Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(texts.size())));
    if (!list) return fail(CoreError::invalid_argument(take_exception()));
    for (std::size_t i = 0; i < texts.size(); ++i) {
      PyObject* s = PyUnicode_FromStringAndSize(texts[i].data(), static_cast<Py_ssize_t>(texts[i].size()));
      if (s == nullptr) return fail(CoreError::invalid_argument(take_exception()));
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), s);
    }
    Ref result = Ref::steal(PyObject_CallOneArg(fn.get(), list.get()));
    if (!result) return fail(CoreError::invalid_argument(take_exception()));
    auto vectors = to_f32_lists(result.get(), "embed_fn");
    if (!vectors)
      return fail(CoreError::invalid_argument("embed_fn must return list[list[float]]: " + take_exception()));
    return std::move(*vectors);
  };
}

// An exception a callback raised, kept (with its traceback) until the
// operation has returned, then raised again as it was.
struct HeldException {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* tb = nullptr;
  ~HeldException() {
    release_later(type);
    release_later(value);
    release_later(tb);
  }
  // Raises it; true when there was one. The lock is held.
  bool restore() {
    if (type == nullptr) return false;
    PyErr_Restore(std::exchange(type, nullptr), std::exchange(value, nullptr), std::exchange(tb, nullptr));
    return true;
  }
};

// The wrapped on_progress: a new dict each call. What it raises stops the
// migration and reaches the caller unchanged.
mt::ProgressFn wrap_progress(PyObject* callable, std::shared_ptr<HeldException> held) {
  auto fn = shared_ref(callable);
  return [fn, held](std::uint64_t done, std::uint64_t total, std::uint64_t rows) -> Status {
    GilScope gil;
    auto raised_here = [&]() -> Status {
      PyErr_Fetch(&held->type, &held->value, &held->tb);
      PyErr_NormalizeException(&held->type, &held->value, &held->tb);
      if (held->value != nullptr && held->tb != nullptr) PyException_SetTraceback(held->value, held->tb);
      return fail(CoreError::invalid_argument("on_progress raised"));
    };
    Ref d = Ref::steal(PyDict_New());
    if (!d) return raised_here();
    const std::pair<const char*, std::uint64_t> items[] = {
        {"files_done", done}, {"files_total", total}, {"rows_migrated", rows}};
    for (const auto& [k, v] : items) {
      Ref n = Ref::steal(PyLong_FromUnsignedLongLong(v));
      if (!n || PyDict_SetItemString(d.get(), k, n.get()) < 0) return raised_here();
    }
    Ref r = Ref::steal(PyObject_CallOneArg(fn.get(), d.get()));
    if (!r) return raised_here();
    return {};
  };
}

constexpr Param kMigrateParams[] = {{"path", true},        {"old_column", true},       {"new_column", true},
                                    {"embed_fn", true},    {"text_column"},            {"strategy"},
                                    {"batch_size"},        {"new_model"},              {"new_model_version"},
                                    {"on_progress"},       {"catalog_opts"}};
constexpr Signature kMigrateSig{"migrate_embeddings()", kMigrateParams};

PyObject* migrate_body(PyObject* args, PyObject* kwargs) {
  PyObject* a[11];
  if (!match_args(kMigrateSig, args, kwargs, a)) return nullptr;
  auto path = to_text(a[0], "path");
  if (!path) return nullptr;
  auto old_column = to_text(a[1], "old_column");
  if (!old_column) return nullptr;
  auto new_column = to_text(a[2], "new_column");
  if (!new_column) return nullptr;
  PyObject* embed_fn = a[3];
  auto text_column = or_default(a[4], "text_column", std::string("chunk_text"), to_text);
  if (!text_column) return nullptr;
  auto strategy_text = or_default(a[5], "strategy", std::string("dual_write_then_cutover"), to_text);
  if (!strategy_text) return nullptr;
  auto batch_size = or_default(a[6], "batch_size", std::uint64_t{512}, to_u64);
  if (!batch_size) return nullptr;
  auto new_model = to_optional(a[7], "new_model", to_text);
  if (!new_model) return nullptr;
  auto new_version = to_optional(a[8], "new_model_version", to_text);
  if (!new_version) return nullptr;
  PyObject* on_progress = (a[9] == nullptr || a[9] == Py_None) ? nullptr : a[9];
  auto opts = to_optional(a[10], "catalog_opts", to_str_map);
  if (!opts) return nullptr;
  // The strategy is checked before anything is built.
  auto strategy = mt::parse_migration_strategy(*strategy_text);
  if (!strategy) return raise(PyExc_ValueError, strategy.error().message()), nullptr;

  mt::MigrationConfig cfg;
  cfg.table = default_table_ident();
  cfg.old_column = std::move(*old_column);
  cfg.new_column = std::move(*new_column);
  cfg.text_column = std::move(*text_column);
  cfg.batch_size = *batch_size;
  cfg.strategy = *strategy;
  if (*new_model) {
    core::EmbeddingModelInfo m;
    m.name = std::move(**new_model);
    m.version = std::move(*new_version);
    cfg.new_model = std::move(m);
  }
  cfg.embed_fn = wrap_embed_fn(embed_fn);
  auto held = std::make_shared<HeldException>();
  if (on_progress) cfg.on_progress = wrap_progress(on_progress, held);
  auto handle = catalog_from_opts(*path, *opts);
  if (!handle) return nullptr;
  cfg.catalog = handle->catalog;
  cfg.store = handle->store;
  auto rt = create_runtime();
  if (!rt) return nullptr;
  auto st = block_on([&] { return mt::migrate_embeddings(cfg); });
  rt->reset();
  if (!st && held->restore()) return nullptr;
  if (!st) return raise_core(st.error()), nullptr;
  Py_RETURN_NONE;
}

constexpr const char kMigrateDoc[] =
    "migrate_embeddings(path, old_column, new_column, embed_fn, text_column=\"chunk_text\", strategy=\"dual_write_then_cutover\", batch_size=512, new_model=None, new_model_version=None, on_progress=None, catalog_opts=None)\n"
    "--\n"
    "\n"
    "Migrate a Fenwix table from one embedding model to another.\n"
    "\n"
    "Every data file is rewritten with `new_column` (vectors from `embed_fn` over the\n"
    "texts of `text_column`, with the table's dimension, metric, precision and HNSW\n"
    "settings) as its vector column, and `new_column` becomes the table's active vector\n"
    "column (\"fenwix.vector-column\"). The old files stay stored (older snapshots list\n"
    "them).\n"
    "\n"
    "Args:\n"
    "    path: the table's location, as for TableWriter (a folder, file://, s3://, s3a://,\n"
    "        gs:// or az:// URL).\n"
    "    old_column: name of the existing embedding column (e.g. \"embedding\"); it must\n"
    "        be the table's active vector column.\n"
    "    new_column: name for the migrated embedding column (e.g. \"embedding_v2\").\n"
    "    embed_fn: callable(list[str]) -> list[list[float]] — your embedding model; called\n"
    "        with at most `batch_size` texts at a time, it returns one vector of the\n"
    "        table's dimension per text. What it raises fails the call.\n"
    "    text_column: Parquet column that holds the raw text to re-embed.\n"
    "        Omitted, it is \"chunk_text\", or \"text\" (the column write_batch\n"
    "        stores) in files that have no \"chunk_text\" column but a \"text\" one.\n"
    "    strategy: \"dual_write_then_cutover\" (default): every file is rewritten first,\n"
    "        then one commit switches all files and the active column at once; the new\n"
    "        files do not keep the old column. \"atomic_replace\": one commit per file, the\n"
    "        rewritten files keeping the old column's vectors too, and the last commit\n"
    "        switches the active column; a run that stops early leaves the old column\n"
    "        active and every row searchable by it.\n"
    "    batch_size: number of texts per embed_fn call (default 512).\n"
    "    new_model: optional model name (None by default), recorded with each rewritten\n"
    "        data file's entry and the new column's policy; no table property holds it.\n"
    "    new_model_version: optional version tag for the new model (None by default),\n"
    "        recorded with it as \"name@version\"; ignored without `new_model`.\n"
    "    on_progress: None (default), or a callable given a dict {\"files_done\": int,\n"
    "        \"files_total\": int, \"rows_migrated\": int} after each file; what it raises\n"
    "        stops the migration and reaches the caller (the table stays as the last\n"
    "        finished commit left it).\n"
    "    catalog_opts: the catalog options, a dict of str to str (see help(_fenwix));\n"
    "        None (default): the file-system catalog at `path`.\n"
    "\n"
    "Returns:\n"
    "    None.";

constexpr Param kBackfillParams[] = {{"table_path", true}, {"column", true},  {"embed_fn", true},
                                     {"text_column"},      {"batch_size"},    {"catalog_opts"}};
constexpr Signature kBackfillSig{"backfill_vector_column()", kBackfillParams};

PyObject* backfill_body(PyObject* args, PyObject* kwargs) {
  PyObject* a[6];
  if (!match_args(kBackfillSig, args, kwargs, a)) return nullptr;
  auto path = to_text(a[0], "table_path");
  if (!path) return nullptr;
  auto column = to_text(a[1], "column");
  if (!column) return nullptr;
  PyObject* embed_fn = a[2];
  auto text_column = or_default(a[3], "text_column", std::string("chunk_text"), to_text);
  if (!text_column) return nullptr;
  auto batch_size = or_default(a[4], "batch_size", std::uint64_t{512}, to_u64);
  if (!batch_size) return nullptr;
  auto opts = to_optional(a[5], "catalog_opts", to_str_map);
  if (!opts) return nullptr;

  auto rt = create_runtime();
  if (!rt) return nullptr;
  auto handle = catalog_from_opts(*path, *opts);
  if (!handle) return nullptr;
  const auto ident = default_table_ident();
  auto table = block_on([&] { return handle->catalog->load_table(ident); });
  if (!table) return raise_core(table.error()), nullptr;
  // The column as add_vector_column registered it, with every setting it
  // recorded.
  if (!table->properties.contains("fenwix.dim-" + *column))
    return raise(PyExc_ValueError,
                 "column '" + *column + "' not found — call add_vector_column first"),
           nullptr;
  auto cols = mt::vector_columns_from_properties(table->properties);
  if (!cols) return raise(PyExc_ValueError, cols.error().message()), nullptr;
  const core::VectorStoragePolicy* p = nullptr;
  for (const auto& c : cols->policies)
    if (c.column_name == *column && &c != &cols->primary()) p = &c;
  if (p == nullptr)
    return raise(PyExc_ValueError,
                 "column '" + *column + "' not found — call add_vector_column first"),
           nullptr;

  mt::BackfillConfig cfg;
  cfg.table = ident;
  cfg.text_column = std::move(*text_column);
  cfg.column.column = p->column_name;
  cfg.column.dim = p->dim;
  cfg.column.metric = p->metric;
  cfg.column.precision = p->precision;
  cfg.column.pre_normalize = p->pre_normalize;
  cfg.column.hnsw_m = p->hnsw_m;
  cfg.column.hnsw_ef_construction = p->hnsw_ef_construction;
  cfg.embed_fn = wrap_embed_fn(embed_fn);
  cfg.batch_size = *batch_size;
  cfg.catalog = handle->catalog;
  cfg.store = handle->store;
  auto st = block_on([&] { return mt::backfill_vector_column(cfg); });
  rt->reset();
  if (!st) return raise_core(st.error()), nullptr;
  Py_RETURN_NONE;
}

constexpr const char kBackfillDoc[] =
    "backfill_vector_column(table_path, column, embed_fn, text_column=\"chunk_text\", batch_size=512, catalog_opts=None)\n"
    "--\n"
    "\n"
    "Backfill a new vector column in all existing files of a table.\n"
    "\n"
    "Reads each file, calls `embed_fn` on `text_column`, and rewrites the file\n"
    "with both the original vector column and the new one. Idempotent: files that\n"
    "already contain the new column are skipped. Each rewritten file is committed on its\n"
    "own, so a call that fails part-way keeps the files filled so far; the column's\n"
    "settings are those add_vector_column recorded.\n"
    "\n"
    "Args:\n"
    "    table_path: path to the table (local dir or s3://... URI)\n"
    "    column: name of the new vector column (must already exist via add_vector_column)\n"
    "    text_column: Parquet column with text to embed (default: \"chunk_text\"; \"text\" in\n"
    "        files that have no \"chunk_text\" column but a \"text\" one)\n"
    "    embed_fn: callable(list[str]) -> list[list[float]] — your embedding function;\n"
    "        one vector of the column's dimension per text\n"
    "    batch_size: number of texts per embed_fn call (default: 512)\n"
    "    catalog_opts: the catalog options, a dict of str to str (see help(_fenwix));\n"
    "        None (default): the file-system catalog at `table_path`\n"
    "\n"
    "Returns:\n"
    "    None.\n"
    "\n"
    "Example::\n"
    "\n"
    "    # one vector per text of the Fenwix table, from your embedding model\n"
    "    def embed(texts):\n"
    "        return [model.encode(t).tolist() for t in texts]\n"
    "\n"
    "    _fenwix.backfill_vector_column(\"s3://bucket/table\", \"embedding_v2\",\n"
    "                                   embed, text_column=\"chunk_text\")";

constexpr Param kDecayParams[] = {{"path", true}, {"decay_lambda"}, {"catalog_opts"}};
constexpr Signature kDecaySig{"decay_memories()", kDecayParams};

PyObject* decay_body(PyObject* args, PyObject* kwargs) {
  PyObject* a[3];
  if (!match_args(kDecaySig, args, kwargs, a)) return nullptr;
  auto path = to_text(a[0], "path");
  if (!path) return nullptr;
  auto lambda = or_default(a[1], "decay_lambda", 0.1, to_f64);
  if (!lambda) return nullptr;
  auto opts = to_optional(a[2], "catalog_opts", to_str_map);
  if (!opts) return nullptr;
  auto rt = create_runtime();
  if (!rt) return nullptr;
  auto handle = catalog_from_opts(*path, *opts);
  if (!handle) return nullptr;
  mt::MemoryDecayJob job{handle->catalog, handle->store, static_cast<float>(*lambda)};
  auto n = block_on([&] { return job.run(default_table_ident()); });
  rt->reset();
  if (!n) return raise_core(n.error()), nullptr;
  return PyLong_FromUnsignedLongLong(*n);
}

constexpr const char kDecayDoc[] =
    "decay_memories(path, decay_lambda=0.1, catalog_opts=None)\n"
    "--\n"
    "\n"
    "Recompute `recency_weight` for all records in a table using exponential decay.\n"
    "\n"
    "Every data file of the Fenwix table with a `last_accessed_at` column (timestamps,\n"
    "or dates as text) is rewritten with recency_weight = exp(-decay_lambda * days since\n"
    "last access), keeping its rows, columns and indexes; the rewritten files are\n"
    "committed as one snapshot. Files without the column are kept as they are.\n"
    "\n"
    "Args:\n"
    "    path: the table's location (a folder, file://, s3://, s3a://, gs:// or az:// URL).\n"
    "    decay_lambda: the decay rate per day (default 0.1).\n"
    "    catalog_opts: the catalog options, a dict of str to str (see help(_fenwix));\n"
    "        None (default): the file-system catalog at `path`.\n"
    "\n"
    "Returns:\n"
    "    int: the number of files updated.";

}  // namespace

PyMethodDef migrate_embeddings_def = {"migrate_embeddings", FX_PY_VARARGS(migrate_body),
                                      METH_VARARGS | METH_KEYWORDS, kMigrateDoc};
PyMethodDef backfill_vector_column_def = {"backfill_vector_column", FX_PY_VARARGS(backfill_body),
                                          METH_VARARGS | METH_KEYWORDS, kBackfillDoc};
PyMethodDef decay_memories_def = {"decay_memories", FX_PY_VARARGS(decay_body), METH_VARARGS | METH_KEYWORDS,
                                  kDecayDoc};

}  // namespace fenwix::py
