// TableWriter: the Python class through which rows enter a table. It owns a
// runtime of its own (kept until the object is freed), the core writer until
// commit takes it, and the optional embedding callback.
#include <cmath>
#include <new>
#include <optional>

#include <fmt/format.h>

#include "common/log.h"
#include "fenwix/py/args.h"
#include "fenwix/py/batch.h"
#include "fenwix/py/call_frame.h"
#include "fenwix/py/classes.h"
#include "fenwix/py/module.h"
#include "fenwix/py/policy_args.h"
#include "fenwix/fts/fts.h"
#include "fenwix/query/writer/table_writer.h"

namespace fenwix::py {
namespace {

TableWriterObject* as_writer(PyObject* self) { return reinterpret_cast<TableWriterObject*>(self); }

template <class T>
std::string debug_opt(const std::optional<T>& v) {
  if (!v) return "None";
  if constexpr (std::is_same_v<T, std::string>) {
    return fmt::format("Some(\"{}\")", *v);
  } else {
    return fmt::format("Some({})", *v);
  }
}

PyResult<std::optional<std::string>> opt_text(PyObject* o, const char* name) {
  return to_optional(o, name, to_text);
}

// `partition_fields`: a sequence (not a str) of 3-tuples of str.
PyResult<std::vector<core::PartitionDef>> to_partition_fields(PyObject* o) {
  const char* name = "partition_fields";
  auto items = tuple_items(o, name, 3);
  if (!items) return raised();
  std::vector<core::PartitionDef> out;
  for (const Ref& item : *items) {
    std::string parts[3];
    for (int i = 0; i < 3; ++i) {
      auto t = to_text(PyTuple_GET_ITEM(item.get(), i), name);
      if (!t) return raised();
      parts[i] = std::move(*t);
    }
    core::PartitionDef def;
    def.column = std::move(parts[0]);
    def.transform = std::move(parts[1]);
    def.column_type = std::move(parts[2]);
    out.push_back(std::move(def));
  }
  return out;
}

constexpr Param kNewParams[] = {
    {"path", true},      {"vector_column"},         {"dim"},
    {"metric"},          {"precision"},             {"pre_normalize"},
    {"hnsw_m"},          {"hnsw_ef_construction"},  {"pq_only"},
    {"ivf_residual"},    {"embedding_model"},       {"embedding_model_version"},
    {"embed_fn"},        {"partition_by"},          {"partition_value"},
    {"partition_column_type"}, {"partition_fields"}, {"partition_values"},
    {"bm25_text_column"}, {"format_version"},       {"fts_text_columns"},
    {"fts_tokenizer"},   {"catalog_opts"},
};
constexpr Signature kNewSig{"TableWriter.__new__()", kNewParams};

PyObject* writer_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded_object([&]() -> PyObject* {
    PyObject* a[23];
    if (!match_args(kNewSig, args, kwargs, a)) return nullptr;
    auto path = to_text(a[0], "path");
    if (!path) return nullptr;
    auto vector_column = or_default(a[1], "vector_column", std::string("embedding"), to_text);
    if (!vector_column) return nullptr;
    // Left out: the table's own (a new table needs it).
    const bool dim_given = a[2] != nullptr && a[2] != Py_None;
    auto dim = or_default(dim_given ? a[2] : nullptr, "dim", std::uint32_t{1536}, to_u32);
    if (!dim) return nullptr;
    auto metric_text = or_default(a[3], "metric", std::string("cosine"), to_text);
    if (!metric_text) return nullptr;
    auto precision_text = or_default(a[4], "precision", std::string("f16"), to_text);
    if (!precision_text) return nullptr;
    auto pre_normalize = or_default(a[5], "pre_normalize", false, to_bool);
    if (!pre_normalize) return nullptr;
    auto hnsw_m = to_optional(a[6], "hnsw_m", to_u32);
    if (!hnsw_m) return nullptr;
    auto hnsw_ef = to_optional(a[7], "hnsw_ef_construction", to_u32);
    if (!hnsw_ef) return nullptr;
    auto pq_only = or_default(a[8], "pq_only", false, to_bool);
    if (!pq_only) return nullptr;
    auto ivf_residual = or_default(a[9], "ivf_residual", false, to_bool);
    if (!ivf_residual) return nullptr;
    auto model = opt_text(a[10], "embedding_model");
    if (!model) return nullptr;
    auto model_version = opt_text(a[11], "embedding_model_version");
    if (!model_version) return nullptr;
    PyObject* embed_fn = (a[12] == nullptr || a[12] == Py_None) ? nullptr : a[12];
    auto partition_by = opt_text(a[13], "partition_by");
    if (!partition_by) return nullptr;
    auto partition_value = opt_text(a[14], "partition_value");
    if (!partition_value) return nullptr;
    auto partition_column_type = opt_text(a[15], "partition_column_type");
    if (!partition_column_type) return nullptr;
    std::vector<core::PartitionDef> partition_fields;
    if (a[16] != nullptr && a[16] != Py_None) {
      auto f = to_partition_fields(a[16]);
      if (!f) return nullptr;
      partition_fields = std::move(*f);
    }
    auto partition_values = to_optional(a[17], "partition_values", to_str_map);
    if (!partition_values) return nullptr;
    auto bm25_column = opt_text(a[18], "bm25_text_column");
    if (!bm25_column) return nullptr;
    auto format_version = or_default(a[19], "format_version", std::uint8_t{2}, to_u8);
    if (!format_version) return nullptr;
    auto fts_columns = to_optional(a[20], "fts_text_columns", to_str_list);
    if (!fts_columns) return nullptr;
    auto fts_tokenizer = or_default(a[21], "fts_tokenizer", std::string("default"), to_text);
    if (!fts_tokenizer) return nullptr;
    auto opts = to_optional(a[22], "catalog_opts", to_str_map);
    if (!opts) return nullptr;

    auto rt = create_runtime();
    if (!rt) return nullptr;
    if (common::log::enabled(common::log::Level::Debug)) {
      common::log::emit(
          common::log::Level::Debug, "fenwix",
          fmt::format("fenwix-py: TableWriter::new path={} dim={} metric={} precision={} pre_normalize={} "
                      "hnsw_m={} hnsw_ef={} pq_only={} ivf_residual={} embedding_model={} partition_by={}",
                      *path, *dim, *metric_text, *precision_text, *pre_normalize, debug_opt(*hnsw_m),
                      debug_opt(*hnsw_ef), *pq_only, *ivf_residual, debug_opt(*model), debug_opt(*partition_by)));
    }
    auto metric = parse_metric(*metric_text);
    if (!metric) return nullptr;
    if (auto known = fts::check_tokenizer(*fts_tokenizer); !known) return raise_core(known.error()), nullptr;
    // Caller mistakes are refused here, before a table is created with them.
    if (*dim == 0) return raise(PyExc_ValueError, "dim must be at least 1 (got 0)"), nullptr;
    if (!check_hnsw_params(*hnsw_m, *hnsw_ef)) return nullptr;
    auto precision = parse_precision(*precision_text);
    if (!precision) return nullptr;
    core::VectorStoragePolicy policy = core::VectorStoragePolicy::new_(*vector_column, *dim, *metric);
    policy.precision = *precision;
    policy.keep_raw_for_reranking = !*pq_only;
    policy.pre_normalize = *pre_normalize;
    policy.hnsw_m = *hnsw_m;
    policy.hnsw_ef_construction = *hnsw_ef;
    policy.ivf_residual = *ivf_residual;
    if (*model) policy.embedding_model = core::EmbeddingModelInfo{**model, *model_version, *dim, {}};
    policy.partition_by = *partition_by;
    policy.partition_column_type = *partition_column_type;
    if (*partition_value) {
      policy.partition_value = *partition_value;
    } else if (*partition_values && !partition_fields.empty()) {
      std::string joined;
      for (std::size_t i = 0; i < partition_fields.size(); ++i) {
        if (i > 0) joined += '\x1f';
        auto it = (*partition_values)->find(partition_fields[i].column);
        if (it != (*partition_values)->end()) joined += it->second;
      }
      policy.partition_value = std::move(joined);
    }
    policy.partition_fields = std::move(partition_fields);

    auto handle = catalog_from_opts(*path, *opts);
    if (!handle) return nullptr;
    auto writer = block_on([&] {
      // Settings left out follow an existing table's own.
      const query::PolicyChoices chosen{a[1] != nullptr, a[3] != nullptr, a[4] != nullptr, dim_given};
      return query::TableWriter::new_(std::move(policy), default_table_ident(), handle->catalog, handle->store,
                                      *format_version, chosen);
    });
    if (!writer) return raise_core(writer.error()), nullptr;
    // Unfinished background index builds of the table resume on this
    // object's runtime; a failure there costs only index freshness.
    block_on([&] { return writer->recover_index_jobs(**rt); });
    if (*bm25_column) writer->set_bm25_text_column(*bm25_column);
    if (*fts_columns) {
      query::FtsSettings fts;
      fts.text_columns = std::move(**fts_columns);
      fts.tokenizer = *fts_tokenizer;
      fts.memory_budget = 52428800;
      writer->with_fts(std::move(fts));
    }

    PyObject* self = type->tp_alloc(type, 0);
    if (self == nullptr) return nullptr;
    TableWriterObject* w = as_writer(self);
    new (&w->borrow) BorrowFlag();
    new (&w->rt) std::unique_ptr<runtime::Runtime>(std::move(*rt));
    new (&w->writer) std::optional<query::TableWriter>(std::move(*writer));
    w->embed_fn = Py_XNewRef(embed_fn);
    w->dim = w->writer->policy().dim;
    w->ivf_residual = *ivf_residual;
    return self;
  });
}

void writer_dealloc(PyObject* self) {
  guarded<int>(0, [&] {
    TableWriterObject* w = as_writer(self);
    // The writer first, then the runtime (which stops and joins its
    // background work), then the callback.
    w->writer.reset();
    w->writer.~optional();
    w->rt.reset();
    w->rt.~unique_ptr();
    Py_CLEAR(w->embed_fn);
    PyTypeObject* type = Py_TYPE(self);
    type->tp_free(self);
    Py_DECREF(type);
    return 0;
  });
}

// Raises ValueError("{prefix}{rendered pending exception}") with the
// original exception as its cause, so the caller still sees its type.
std::unexpected<Raised> reraise_as_value_error(const char* prefix) {
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  if (value != nullptr && tb != nullptr) PyException_SetTraceback(value, tb);
  Ref t = Ref::steal(type), v = Ref::steal(value), b = Ref::steal(tb);
  const std::string text = v ? render_exception(v.get()) : std::string("?");
  raise(PyExc_ValueError, std::string(prefix) + text);
  if (v) {
    PyObject *nt = nullptr, *nv = nullptr, *ntb = nullptr;
    PyErr_Fetch(&nt, &nv, &ntb);
    PyErr_NormalizeException(&nt, &nv, &ntb);
    PyException_SetCause(nv, v.release());  // steals
    PyErr_Restore(nt, nv, ntb);
  }
  return raised();
}

// Calls embed_fn on the texts (lock held, before any wait).
PyResult<query::Vectors> call_embed_fn(PyObject* embed_fn, const std::vector<std::string>& texts) {
  Ref list = Ref::steal(checked(PyList_New(static_cast<Py_ssize_t>(texts.size()))));
  for (std::size_t i = 0; i < texts.size(); ++i) {
    Ref s = Ref::steal(PyUnicode_FromStringAndSize(texts[i].data(), static_cast<Py_ssize_t>(texts[i].size())));
    if (!s) return reraise_as_value_error("embed_fn error: ");
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), s.release());
  }
  Ref result = Ref::steal(PyObject_CallOneArg(embed_fn, list.get()));
  if (!result) return reraise_as_value_error("embed_fn error: ");
  auto vectors = to_f32_lists(result.get(), "embed_fn");
  if (!vectors) return reraise_as_value_error("embed_fn must return list[list[float]]: ");
  return std::move(*vectors);
}

PyResult<std::optional<query::Vectors>> opt_vectors(PyObject* o) {
  return to_optional(o, "embeddings", to_f32_lists);
}

PyResult<PyObject*> opt_dict(PyObject* o) {
  if (o == nullptr || o == Py_None) return static_cast<PyObject*>(nullptr);
  if (!PyDict_Check(o)) {
    type_mismatch(o, "dict");
    return with_note("extra_columns");
  }
  return o;
}

// The batch of a write method in the table's own types (floats of a column
// the table lacks narrowed to float). A value that does not fit its column
// is a TypeError raised before anything is written. A committed writer
// keeps the batch as built: the write then refuses.
PyResult<std::shared_ptr<arrow::RecordBatch>> table_batch(TableWriterObject* w,
                                                          const std::vector<std::string>& texts,
                                                          PyObject* extra,
                                                          std::vector<std::string> vector_columns = {}) {
  auto batch = build_batch_with_extra(texts, extra);
  if (!batch || !w->writer) return batch;
  // A text column named by the caller that the batch lacks is refused, not
  // left out of the statistics.
  if (auto st = w->writer->check_bm25_column(**batch); !st) return raise_core(st.error());
  query::ConformOptions options;
  options.new_doubles_as_float = true;
  options.skip = std::move(vector_columns);
  options.fill_missing = false;  // the write fills them, after its partition columns
  options.claim_new_columns = false;  // the write claims, after its own checks
  auto conformed = w->writer->conform(**batch, options);
  if (!conformed) return raise(PyExc_TypeError, conformed.error().message());
  return std::move(*conformed);
}

std::unexpected<Raised> already_committed() { return raise(PyExc_ValueError, "TableWriter already committed"); }

std::unexpected<Raised> write_failed(const char* what, const CoreError& e) {
  if (what != nullptr && common::log::enabled(common::log::Level::Warn)) {
    common::log::emit(common::log::Level::Warn, "fenwix",
                      fmt::format("fenwix-py: {} failed: {}", what, e.to_string()));
  }
  return raise_core(e);
}

// The end every write method shares: refused once the writer is committed,
// else the core call, waited for with the interpreter lock released.
template <class Write>
PyObject* run_write(TableWriterObject* w, const char* name, Write&& write) {
  if (!w->writer) return already_committed(), nullptr;
  auto st = block_on(std::forward<Write>(write));
  if (!st) return write_failed(name, st.error()), nullptr;
  return Py_NewRef(Py_None);
}

// ---- write_batch ----

constexpr Param kWriteParams[] = {{"texts", true}, {"embeddings"}, {"extra_columns"}};
constexpr Signature kWriteSig{"TableWriter.write_batch()", kWriteParams};

PyObject* write_batch(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded_object([&]() -> PyObject* {
    PyObject* a[3];
    if (!match_args(kWriteSig, args, kwargs, a)) return nullptr;
    TableWriterObject* w = as_writer(self);
    auto borrow = ExclusiveBorrow::take(w->borrow);
    if (!borrow) return nullptr;
    auto texts = to_str_list(a[0], "texts");
    if (!texts) return nullptr;
    auto given = opt_vectors(a[1]);
    if (!given) return nullptr;
    auto extra = opt_dict(a[2]);
    if (!extra) return nullptr;
    query::Vectors vectors;
    if (*given) {
      vectors = std::move(**given);
    } else {
      if (w->embed_fn == nullptr) {
        return raise(PyExc_ValueError, "embeddings is required when embed_fn was not set on TableWriter"), nullptr;
      }
      auto v = call_embed_fn(w->embed_fn, *texts);
      if (!v) return nullptr;
      vectors = std::move(*v);
    }
    auto batch = table_batch(w, *texts, *extra);
    if (!batch) return nullptr;
    return run_write(w, "write_batch", [&] { return w->writer->write_batch(*w->rt, **batch, vectors); });
  });
}

// ---- write_batch_idempotent ----

constexpr Param kIdemParams[] = {{"texts", true}, {"embeddings", true}, {"batch_id", true}, {"extra_columns"}};
constexpr Signature kIdemSig{"TableWriter.write_batch_idempotent()", kIdemParams};

PyObject* write_batch_idempotent(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded_object([&]() -> PyObject* {
    PyObject* a[4];
    if (!match_args(kIdemSig, args, kwargs, a)) return nullptr;
    TableWriterObject* w = as_writer(self);
    auto borrow = ExclusiveBorrow::take(w->borrow);
    if (!borrow) return nullptr;
    auto texts = to_str_list(a[0], "texts");
    if (!texts) return nullptr;
    auto vectors = to_f32_lists(a[1], "embeddings");
    if (!vectors) return nullptr;
    auto batch_id = to_text(a[2], "batch_id");
    if (!batch_id) return nullptr;
    auto extra = opt_dict(a[3]);
    if (!extra) return nullptr;
    auto batch = table_batch(w, *texts, *extra);
    if (!batch) return nullptr;
    return run_write(w, nullptr, [&] {
      return w->writer->write_batch_idempotent(*w->rt, **batch, *vectors, std::move(*batch_id));
    });
  });
}

// ---- write_batch_ivf_pq ----

core::IvfPqConfig derive_ivf_pq(std::uint32_t d, std::uint64_t n, bool residual) {
  std::uint64_t m = d / 8;
  if (m <= 4) m = 4;
  if (m >= 96) m = 96;
  while (m > 0 && d % m != 0) --m;
  if (m == 0) m = 1;
  std::uint64_t nlist = static_cast<std::uint64_t>(std::sqrt(static_cast<double>(n)));
  if (nlist <= 16) nlist = 16;
  if (nlist >= 1024) nlist = 1024;
  core::IvfPqConfig c;
  c.nlist = nlist;
  c.nprobe = nlist / 4;
  c.pq_m = m;
  c.pq_k = 256;
  c.max_iter = 25;
  c.residual = residual;
  return c;
}

constexpr Param kIvfParams[] = {{"texts", true}, {"embeddings", true}, {"extra_columns"}};
constexpr Signature kIvfSig{"TableWriter.write_batch_ivf_pq()", kIvfParams};

// The variants taking (texts, embeddings, extra_columns=None) with the
// embeddings required share their argument handling; only the core call
// differs. `write` gets the writer object, the batch and the vectors.
template <class Write>
PyObject* write_with_embeddings(PyObject* self, PyObject* args, PyObject* kwargs,
                                const Signature& sig, const char* name, Write&& write) {
  return guarded_object([&]() -> PyObject* {
    PyObject* a[3];
    if (!match_args(sig, args, kwargs, a)) return nullptr;
    TableWriterObject* w = as_writer(self);
    auto borrow = ExclusiveBorrow::take(w->borrow);
    if (!borrow) return nullptr;
    auto texts = to_str_list(a[0], "texts");
    if (!texts) return nullptr;
    auto vectors = to_f32_lists(a[1], "embeddings");
    if (!vectors) return nullptr;
    auto extra = opt_dict(a[2]);
    if (!extra) return nullptr;
    auto batch = table_batch(w, *texts, *extra);
    if (!batch) return nullptr;
    return run_write(w, name, [&] { return write(*w, **batch, *vectors); });
  });
}

PyObject* write_batch_ivf_pq(PyObject* self, PyObject* args, PyObject* kwargs) {
  return write_with_embeddings(self, args, kwargs, kIvfSig, "write_batch_ivf_pq",
                               [](TableWriterObject& w, auto& batch, auto& vectors) {
    const core::IvfPqConfig config = derive_ivf_pq(w.dim, vectors.size(), w.ivf_residual);
    return w.writer->write_batch_ivf_pq(*w.rt, batch, vectors, config);
  });
}

// ---- write_batch_ivf_pq_deferred and write_batch_auto_deferred ----
// The data file is stored now; its index is built by a background job on the
// object's runtime, which outlives the call.

constexpr Signature kIvfDeferredSig{"TableWriter.write_batch_ivf_pq_deferred()", kIvfParams};

PyObject* write_batch_ivf_pq_deferred(PyObject* self, PyObject* args, PyObject* kwargs) {
  return write_with_embeddings(self, args, kwargs, kIvfDeferredSig, "write_batch_ivf_pq_deferred",
                               [](TableWriterObject& w, auto& batch, auto& vectors) {
    const core::IvfPqConfig config = derive_ivf_pq(w.dim, vectors.size(), w.ivf_residual);
    return w.writer->write_batch_ivf_pq_deferred(*w.rt, batch, config, vectors);
  });
}

constexpr Signature kAutoDeferredSig{"TableWriter.write_batch_auto_deferred()", kIvfParams};

PyObject* write_batch_auto_deferred(PyObject* self, PyObject* args, PyObject* kwargs) {
  return write_with_embeddings(self, args, kwargs, kAutoDeferredSig, "write_batch_auto_deferred",
                               [](TableWriterObject& w, auto& batch, auto& vectors) {
    return w.writer->write_batch_auto_deferred(*w.rt, batch, vectors);
  });
}

// ---- write_batch_multi and write_batch_multi_deferred ----

constexpr Param kMultiParams[] = {{"texts", true}, {"columns", true}, {"extra_columns"}};
constexpr Signature kMultiSig{"TableWriter.write_batch_multi()", kMultiParams};
constexpr Signature kMultiDeferredSig{"TableWriter.write_batch_multi_deferred()", kMultiParams};

// The two variants taking (texts, columns, extra_columns=None) share their
// argument handling; only the core call and the texts naming the method
// differ. `write` gets the writer object, the batch and the column writes.
template <class Write>
PyObject* write_with_columns(PyObject* self, PyObject* args, PyObject* kwargs, const Signature& sig,
                             const char* name, Write&& write) {
  return guarded_object([&]() -> PyObject* {
    PyObject* a[3];
    if (!match_args(sig, args, kwargs, a)) return nullptr;
    TableWriterObject* w = as_writer(self);
    auto borrow = ExclusiveBorrow::take(w->borrow);
    if (!borrow) return nullptr;
    auto texts = to_str_list(a[0], "texts");
    if (!texts) return nullptr;
    auto columns = to_spec_columns(a[1], "columns");
    if (!columns) return nullptr;
    auto extra = opt_dict(a[2]);
    if (!extra) return nullptr;
    if (columns->empty()) {
      return raise(PyExc_ValueError, fmt::format("{} requires at least one column", name)), nullptr;
    }
    std::vector<query::ColumnWrite> writes;
    std::vector<std::string> vector_columns;
    for (SpecColumn& c : *columns) {
      auto policy = vector_col_spec_to_policy(reinterpret_cast<VectorColSpecObject*>(c.spec.get()));
      if (!policy) return nullptr;
      vector_columns.push_back(policy->column_name);
      writes.push_back(query::ColumnWrite{std::move(*policy), std::move(c.vectors)});
    }
    auto batch = table_batch(w, *texts, *extra, std::move(vector_columns));
    if (!batch) return nullptr;
    return run_write(w, name, [&] { return write(*w, **batch, std::span<const query::ColumnWrite>(writes)); });
  });
}

PyObject* write_batch_multi(PyObject* self, PyObject* args, PyObject* kwargs) {
  return write_with_columns(self, args, kwargs, kMultiSig, "write_batch_multi",
                            [](TableWriterObject& w, auto& batch, auto writes) {
    return w.writer->write_batch_multi(*w.rt, batch, writes);
  });
}

// The data file is stored now; every column's index is built by a
// background job on the object's runtime, which outlives the call.
PyObject* write_batch_multi_deferred(PyObject* self, PyObject* args, PyObject* kwargs) {
  return write_with_columns(self, args, kwargs, kMultiDeferredSig, "write_batch_multi_deferred",
                            [](TableWriterObject& w, auto& batch, auto writes) {
    return w.writer->write_batch_multi_deferred(*w.rt, batch, writes);
  });
}

// ---- commit ----

PyObject* commit(PyObject* self, PyObject* /*unused*/) {
  return guarded_object([&]() -> PyObject* {
    TableWriterObject* w = as_writer(self);
    auto borrow = ExclusiveBorrow::take(w->borrow);
    if (!borrow) return nullptr;
    std::optional<query::TableWriter> writer = std::exchange(w->writer, std::nullopt);
    if (!writer) return already_committed(), nullptr;
    // Deferred builds that gave up waiting for this commit resume on the
    // object's runtime.
    auto id = block_on([&] { return query::TableWriter::commit(std::move(*writer), *w->rt); });
    if (!id) return raise_core(id.error()), nullptr;
    return new_int(*id).release();
  });
}

template <PyObject* (*F)(PyObject*, PyObject*, PyObject*)>
PyCFunction kw_method() {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(F));
}

// The last argument and the result, alike for every write method.
#define FX_EXTRA_COLUMNS_DOC \
    "    extra_columns: dict[str, list] | None — further columns, one value per row\n" \
    "        (a list, or a numpy or pyarrow array): str, int, float, bool, TimestampNs or\n" \
    "        time-zone-aware datetime values (numpy and pyarrow scalars by their type),\n" \
    "        None (or NaT) for null; the first value that is not None decides a new\n" \
    "        column's type (long, float, boolean, string or timestamptz); a column the\n" \
    "        table has takes its values in its own type. The name \"text\" is reserved.\n" \
    "        None (default): none.\n" \
    "\n" \
    "Returns:\n" \
    "    None."

PyMethodDef kMethods[] = {
    {"write_batch", kw_method<write_batch>(), METH_VARARGS | METH_KEYWORDS,
     "write_batch($self, texts, embeddings=None, extra_columns=None)\n--\n\n"
     "Write one batch as one data file with its HNSW index and stage it for commit.\n"
     "\n"
     "The file also gets a full-text index when the writer has `fts_text_columns`, and\n"
     "its texts feed the BM25 statistics when it has `bm25_text_column`.\n"
     "\n"
     "Args:\n"
     "    texts: list[str] — text content for each row (the data file's \"text\" column)\n"
     "    embeddings: list[list[float]] | None — one embedding per row (a 2-d numpy\n"
     "        array works), each of the table's dimension; None (default) calls the\n"
     "        writer's embed_fn with the texts (an error without one)\n"
     FX_EXTRA_COLUMNS_DOC},
    {"write_batch_multi", kw_method<write_batch_multi>(), METH_VARARGS | METH_KEYWORDS,
     "write_batch_multi($self, texts, columns, extra_columns=None)\n--\n\n"
     "Write a batch with N independent vector columns.\n"
     "\n"
     "Each column gets its own HNSW index in the file footer. Use for multimodal tables\n"
     "where the same row has embeddings from different modalities (text + image, etc.).\n"
     "\n"
     "Args:\n"
     "    texts: list[str] — text content for each row (primary tabular column)\n"
     "    columns: list[tuple[VectorColSpec, list[list[float]]]]\n"
     "        Each tuple: (column_spec, embeddings_for_that_column); at least one.\n"
     "        Length of each embedding list must equal len(texts).\n"
     FX_EXTRA_COLUMNS_DOC},
    {"write_batch_multi_deferred", kw_method<write_batch_multi_deferred>(), METH_VARARGS | METH_KEYWORDS,
     "write_batch_multi_deferred($self, texts, columns, extra_columns=None)\n--\n\n"
     "Deferred variant of `write_batch_multi`.\n"
     "\n"
     "Persists Parquet immediately and builds all N column HNSW indexes in a\n"
     "background task. During the build window, search is served via flat scan\n"
     "(exact). Searches use the indexes once they are ready. On permanent build\n"
     "failure the file counts among info()'s \"failed_files\" and compaction\n"
     "rebuilds the index on its next run. The file gets no full-text index.\n"
     "\n"
     "Use when ingest throughput matters more than immediate HNSW availability.\n"
     "\n"
     "Args:\n"
     "    texts: list[str] — text content for each row\n"
     "    columns: list[tuple[VectorColSpec, list[list[float]]]] — as for write_batch_multi\n"
     FX_EXTRA_COLUMNS_DOC},
    {"write_batch_ivf_pq", kw_method<write_batch_ivf_pq>(), METH_VARARGS | METH_KEYWORDS,
     "write_batch_ivf_pq($self, texts, embeddings, extra_columns=None)\n--\n\n"
     "Write a batch, forcing IVF-PQ indexing (synchronous build).\n"
     "\n"
     "Unlike `write_batch_auto_deferred`, which only picks IVF-PQ when its\n"
     "hardware/batch-size heuristic (a GPU or at least 9 data-parallel threads, and\n"
     "at least 5000 vectors) says so, this always builds IVF-PQ — smaller index,\n"
     "better for S3 sequential-scan workloads. Blocks until the index is fully built.\n"
     "Searches re-score its candidates exactly from the stored vectors (unless\n"
     "`pq_only`). The file gets no full-text index.\n"
     "\n"
     "Args:\n"
     "    texts: list[str] — text content for each row (the data file's \"text\" column)\n"
     "    embeddings: list[list[float]] — one embedding per row\n"
     FX_EXTRA_COLUMNS_DOC},
    {"write_batch_ivf_pq_deferred", kw_method<write_batch_ivf_pq_deferred>(), METH_VARARGS | METH_KEYWORDS,
     "write_batch_ivf_pq_deferred($self, texts, embeddings, extra_columns=None)\n--\n\n"
     "Deferred variant of `write_batch_ivf_pq` — persists Parquet immediately\n"
     "and builds the IVF-PQ index in a background task (searched by flat scan until\n"
     "it is ready). The file gets no full-text index.\n"
     "\n"
     "Args:\n"
     "    texts: list[str] — text content for each row (the data file's \"text\" column)\n"
     "    embeddings: list[list[float]] — one embedding per row\n"
     FX_EXTRA_COLUMNS_DOC},
    {"write_batch_auto_deferred", kw_method<write_batch_auto_deferred>(), METH_VARARGS | METH_KEYWORDS,
     "write_batch_auto_deferred($self, texts, embeddings, extra_columns=None)\n--\n\n"
     "Write a batch with auto index selection and deferred (background) index build.\n"
     "\n"
     "Persists Parquet immediately. Selects IVF-PQ when a GPU or at least 9\n"
     "data-parallel threads are present (see hardware_info) and the batch holds at\n"
     "least 5000 vectors; falls back to HNSW. Index built in a background task — the\n"
     "file is served via flat scan until the index is ready. The file gets no\n"
     "full-text index.\n"
     "\n"
     "Args:\n"
     "    texts: list[str] — text content for each row (the data file's \"text\" column)\n"
     "    embeddings: list[list[float]] — one embedding per row\n"
     FX_EXTRA_COLUMNS_DOC},
    {"write_batch_idempotent", kw_method<write_batch_idempotent>(), METH_VARARGS | METH_KEYWORDS,
     "write_batch_idempotent($self, texts, embeddings, batch_id, extra_columns=None)\n--\n\n"
     "Idempotent write — no-op if `batch_id` was already committed.\n"
     "\n"
     "Also a no-op when this writer has already staged a batch of that id; otherwise\n"
     "as write_batch with the id recorded on the data file.\n"
     "\n"
     "Args:\n"
     "    texts: list[str] — text content for each row (the data file's \"text\" column)\n"
     "    embeddings: list[list[float]] — one embedding per row\n"
     "    batch_id: str — unique key for this batch (e.g. a scheduler's run id plus task id)\n"
     FX_EXTRA_COLUMNS_DOC},
    {"commit", commit, METH_NOARGS,
     "commit($self)\n--\n\n"
     "Publish every staged data file as one snapshot. The writer accepts nothing\n"
     "afterwards, also when the commit fails.\n"
     "\n"
     "Returns:\n"
     "    int: the new snapshot's id; with nothing staged, no snapshot is written and the\n"
     "    table's current snapshot id is returned (0 without one)."},
    {nullptr, nullptr, 0, nullptr},
};

constexpr const char kDoc[] =
    "TableWriter(path, vector_column=\"embedding\", dim=None, metric=\"cosine\", precision=\"f16\", "
    "pre_normalize=False, hnsw_m=None, hnsw_ef_construction=None, pq_only=False, ivf_residual=False, "
    "embedding_model=None, embedding_model_version=None, embed_fn=None, partition_by=None, "
    "partition_value=None, partition_column_type=None, partition_fields=None, partition_values=None, "
    "bm25_text_column=None, format_version=2, fts_text_columns=None, fts_tokenizer=\"default\", "
    "catalog_opts=None)\n--\n\n"
    "Writes rows into the Fenwix table at `path`, creating it when none exists there.\n"
    "Each write stores one data file with its vector index; `commit` publishes them as\n"
    "one snapshot. One writer serves one run: after `commit` (also a failed one) every\n"
    "method raises \"TableWriter already committed\"; open a new TableWriter for the next.\n"
    "Files written but never committed are referenced by no snapshot.\n"
    "\n"
    "Settings marked \"table\" below describe the vector column: left out, they follow an\n"
    "existing table's own; given, they must match it (a new table is created with them).\n"
    "\n"
    "Args:\n"
    "    path: the table's location (a folder, file://, s3://, s3a://, gs:// or az:// URL).\n"
    "    vector_column: table: the vector column's name (default \"embedding\").\n"
    "    dim: table: the vector dimension, at least 1. Omitted (None, the default), it is\n"
    "        the existing table's; a new table needs it (without it the writer refuses\n"
    "        and creates nothing).\n"
    "    metric: table: \"cosine\" (default), \"euclidean\", \"dot_product\" or\n"
    "        \"normalized_cosine\".\n"
    "    precision: table: how vectors are stored: \"f16\" (default: half precision, values\n"
    "        rounded to about three significant digits), \"f32\" (as given) or \"i8\"\n"
    "        (8-bit; search_with_data cannot give such vectors back and fails).\n"
    "    pre_normalize: with the cosine metric, index unit-length copies of the vectors\n"
    "        (default False).\n"
    "    hnsw_m: the HNSW M of the files' graphs (at least 2). None (default): 16.\n"
    "    hnsw_ef_construction: the HNSW ef_construction (at least 1). None (default): 150.\n"
    "    pq_only: keep no raw vector column in the data files, only the index (default\n"
    "        False: the raw vectors are kept, for exact re-scoring and other readers).\n"
    "    ivf_residual: the IVF-PQ write variants quantise each vector's residual to its\n"
    "        list's centroid (default False).\n"
    "    embedding_model: the embedding model's name, recorded as \"name@version\" with\n"
    "        each data file and on a table the writer creates; an existing table that\n"
    "        records another name only gets a logged warning. None (default): none.\n"
    "    embedding_model_version: that model's version; ignored without\n"
    "        `embedding_model`. None (default): none.\n"
    "    embed_fn: None (default), or a callable(list[str]) -> list[list[float]] that\n"
    "        write_batch calls with a batch's texts when it is given no `embeddings`; it\n"
    "        returns one vector of `dim` values per text (a numpy array works).\n"
    "    partition_by: a column to partition a table the writer creates by (identity).\n"
    "        None (default): no partition.\n"
    "    partition_value: the partition value of every row this writer writes; a batch\n"
    "        that lacks the partition column gets it filled with this value, one whose\n"
    "        rows fall elsewhere is refused. With several partition fields, their values\n"
    "        joined by \"\\x1f\". None (default): the rows' own values.\n"
    "    partition_column_type: the type of the `partition_by` column of a new table:\n"
    "        \"string\", \"int\" or \"long\". None (default): \"string\".\n"
    "    partition_fields: the partition fields of a new table, a sequence of\n"
    "        (column, transform, column_type) tuples of str; transforms \"identity\" and\n"
    "        \"truncate[W]\" of \"string\", \"int\" and \"long\" columns. None (default): none.\n"
    "    partition_values: a dict of partition column to value, joined in the order of\n"
    "        `partition_fields` into the partition value; ignored when `partition_value`\n"
    "        is given. None (default): none.\n"
    "    bm25_text_column: the batch column whose texts feed the table's BM25 statistics\n"
    "        (needed by search_text over files without a full-text index and by hybrid\n"
    "        search), usually \"text\"; a batch without that column is refused. None\n"
    "        (default): no statistics are gathered.\n"
    "    format_version: the Iceberg format version of a table the writer creates, 1 to\n"
    "        3 (default 2; below 3 gives 2); no effect on an existing table. See the\n"
    "        README on choosing 2 or 3.\n"
    "    fts_text_columns: a sequence of column names (usually [\"text\"]): write_batch,\n"
    "        write_batch_idempotent and write_batch_multi give each data file a\n"
    "        full-text index of these columns, searched by search_text with the query\n"
    "        syntax of the README; the commit records them on the table. None (default):\n"
    "        no full-text index.\n"
    "    fts_tokenizer: the full-text tokenizer: \"default\" (default: words lower-cased),\n"
    "        \"en_stem\" (also English stemming) or \"cjk_ngram\" (CJK bigrams); another\n"
    "        name is refused. Used with `fts_text_columns`.\n"
    "    catalog_opts: the catalog options, a dict of str to str (see help(_fenwix));\n"
    "        None (default): the file-system catalog at `path`.";

PyType_Slot kSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(&writer_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&writer_dealloc)},
    {Py_tp_methods, kMethods},
    {Py_tp_doc, const_cast<char*>(kDoc)},
    {0, nullptr},
};

PyType_Spec kSpec = {"builtins.TableWriter", sizeof(TableWriterObject), 0, Py_TPFLAGS_DEFAULT, kSlots};

PyTypeObject* g_type = nullptr;

}  // namespace

PyTypeObject* table_writer_type() { return type_once(g_type, kSpec); }

}  // namespace fenwix::py
