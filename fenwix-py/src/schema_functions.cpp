// add_column, rename_column and add_vector_column: schema changes handed to
// the catalog; no data file is rewritten. The catalog refuses duplicate
// names, unknown types and required columns without a default before it
// writes anything.
#include <cmath>
#include <string_view>

#include "common/json.h"
#include "fenwix/catalog/schema_change.h"
#include "fenwix/py/args.h"
#include "fenwix/py/call_frame.h"
#include "fenwix/py/module.h"
#include "fenwix/py/policy_args.h"

namespace fenwix::py {
namespace {

PyResult<std::optional<CatalogOpts>> opt_catalog_opts(PyObject* o) {
  return to_optional(o, "catalog_opts", to_str_map);
}

// A Python default as a JSON literal: bool, then a 64-bit int, then a number
// (non-finite ones become null), then a str; anything else gives none.
std::optional<common::json::Value> json_literal(PyObject* o) {
  if (o == nullptr || o == Py_None) return std::nullopt;
  std::string_view tn = Py_TYPE(o)->tp_name;
  if (PyBool_Check(o) || tn == "numpy.bool_" || tn == "numpy.bool") {
    return common::json::Value(PyObject_IsTrue(o) == 1);
  }
  if (PyIndex_Check(o)) {
    Ref index = Ref::steal(PyNumber_Index(o));
    if (index) {
      int overflow = 0;
      long long v = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
      if (!(v == -1 && PyErr_Occurred()) && overflow == 0) {
        return v >= 0 ? common::json::Value(static_cast<std::uint64_t>(v))
                      : common::json::Value(static_cast<std::int64_t>(v));
      }
    }
    PyErr_Clear();
  }
  if (!PyUnicode_Check(o)) {
    double d = PyFloat_AsDouble(o);
    if (!(d == -1.0 && PyErr_Occurred())) {
      if (!std::isfinite(d)) return common::json::Value(nullptr);
      return common::json::Value(d);
    }
    PyErr_Clear();
  }
  if (PyUnicode_Check(o)) {
    Py_ssize_t n = 0;
    const char* s = PyUnicode_AsUTF8AndSize(o, &n);
    if (s != nullptr) return common::json::Value(std::string(s, static_cast<std::size_t>(n)));
    PyErr_Clear();
  }
  return std::nullopt;
}

PyObject* evolve(const std::string& path, const std::optional<CatalogOpts>& opts, catalog::SchemaChange change) {
  auto rt = create_runtime();
  if (!rt) return nullptr;
  auto handle = catalog_from_opts(path, opts);
  if (!handle) return nullptr;
  auto id = block_on([&] { return handle->catalog->evolve_schema(default_table_ident(), std::move(change)); });
  if (!id) return raise_core(id.error()), nullptr;
  return new_int(*id).release();
}

// ---- add_column ----

constexpr Param kAddParams[] = {{"table_path", true}, {"name", true},       {"iceberg_type", true},
                                {"required"},         {"initial_default"}, {"write_default"},
                                {"doc"},              {"catalog_opts"}};
constexpr Signature kAddSig{"add_column()", kAddParams};

PyObject* add_column_body(PyObject* args, PyObject* kwargs) {
  PyObject* a[8];
  if (!match_args(kAddSig, args, kwargs, a)) return nullptr;
  auto path = to_text(a[0], "table_path");
  if (!path) return nullptr;
  auto name = to_text(a[1], "name");
  if (!name) return nullptr;
  auto type = to_text(a[2], "iceberg_type");
  if (!type) return nullptr;
  auto required = or_default(a[3], "required", false, to_bool);
  if (!required) return nullptr;
  auto doc = to_optional(a[6], "doc", to_text);
  if (!doc) return nullptr;
  auto opts = opt_catalog_opts(a[7]);
  if (!opts) return nullptr;
  catalog::NewColumn column;
  column.name = std::move(*name);
  column.iceberg_type = std::move(*type);
  column.required = *required;
  column.initial_default = json_literal(a[4]);
  column.write_default = json_literal(a[5]);
  column.doc = std::move(*doc);
  catalog::SchemaChange change = catalog::SchemaChange::new_();
  change.new_columns.push_back(std::move(column));
  return evolve(*path, *opts, std::move(change));
}

constexpr const char kAddDoc[] =
    "add_column(table_path, name, iceberg_type, required=False, initial_default=None, write_default=None, doc=None, catalog_opts=None)\n"
    "--\n"
    "\n"
    "Add one column to the Fenwix table's schema without rewriting any data file; rows of\n"
    "earlier files read as `initial_default` (or null). A name already in the schema, an\n"
    "unknown type, or a required column without a default raises ValueError.\n"
    "\n"
    "Args:\n"
    "    table_path: the table's location (a folder, file://, s3://, s3a://, gs:// or az:// URL).\n"
    "    name: the new column's name.\n"
    "    iceberg_type: an Iceberg type (\"int\", \"long\", \"float\", \"double\", \"boolean\",\n"
    "        \"string\", \"date\", \"timestamp\", \"timestamptz\", \"binary\", ...); the types of\n"
    "        format version 3 need a version 3 table.\n"
    "    required: whether every row must hold a value (default False); a required\n"
    "        column needs a default.\n"
    "    initial_default: the value that rows written before the column existed read (a\n"
    "        bool, int, float or str fitting the type). None (default): null, or\n"
    "        `write_default` when that is given. Defaults need a format version 3 table.\n"
    "    write_default: the value writers store when a batch lacks the column. None\n"
    "        (default): null.\n"
    "    doc: the column's description in the schema. None (default): none.\n"
    "    catalog_opts: the catalog options, a dict of str to str (see help(_fenwix));\n"
    "        None (default): the file-system catalog at `table_path`.\n"
    "\n"
    "Returns:\n"
    "    the new schema id (int).";

// ---- rename_column ----

constexpr Param kRenameParams[] = {{"table_path", true}, {"old_name", true}, {"new_name", true},
                                   {"catalog_opts"}};
constexpr Signature kRenameSig{"rename_column()", kRenameParams};

PyObject* rename_column_body(PyObject* args, PyObject* kwargs) {
  PyObject* a[4];
  if (!match_args(kRenameSig, args, kwargs, a)) return nullptr;
  auto path = to_text(a[0], "table_path");
  if (!path) return nullptr;
  auto old_name = to_text(a[1], "old_name");
  if (!old_name) return nullptr;
  auto new_name = to_text(a[2], "new_name");
  if (!new_name) return nullptr;
  auto opts = opt_catalog_opts(a[3]);
  if (!opts) return nullptr;
  catalog::SchemaChange change = catalog::SchemaChange::new_();
  change.renames.emplace_back(std::move(*old_name), std::move(*new_name));
  return evolve(*path, *opts, std::move(change));
}

constexpr const char kRenameDoc[] =
    "rename_column(table_path, old_name, new_name, catalog_opts=None)\n"
    "--\n"
    "\n"
    "Rename a top-level column of the Fenwix table's schema (data files are not\n"
    "rewritten; readers map columns by field id). A new name already in the schema\n"
    "raises ValueError.\n"
    "\n"
    "Args:\n"
    "    table_path: the table's location (a folder, file://, s3://, s3a://, gs:// or az:// URL).\n"
    "    old_name: the column's present name.\n"
    "    new_name: its new name.\n"
    "    catalog_opts: the catalog options, a dict of str to str (see help(_fenwix));\n"
    "        None (default): the file-system catalog at `table_path`.\n"
    "\n"
    "Returns:\n"
    "    the new schema id (int).";

// ---- add_vector_column ----

constexpr Param kVecParams[] = {{"table_path", true}, {"column", true},   {"dim", true},
                                {"metric"},           {"precision"},      {"pre_normalize"},
                                {"hnsw_m"},           {"hnsw_ef_construction"}, {"catalog_opts"}};
constexpr Signature kVecSig{"add_vector_column()", kVecParams};

core::Metric metric_of(std::string_view m) {
  if (m == "euclidean") return core::Metric::Euclidean;
  if (m == "dot_product" || m == "dotproduct") return core::Metric::DotProduct;
  if (m == "normalized_cosine" || m == "normalizedcosine") return core::Metric::NormalizedCosine;
  return core::Metric::Cosine;
}

PyObject* add_vector_column_body(PyObject* args, PyObject* kwargs) {
  PyObject* a[9];
  if (!match_args(kVecSig, args, kwargs, a)) return nullptr;
  auto path = to_text(a[0], "table_path");
  if (!path) return nullptr;
  auto column = to_text(a[1], "column");
  if (!column) return nullptr;
  auto dim = to_u32(a[2], "dim");
  if (!dim) return nullptr;
  auto metric = or_default(a[3], "metric", std::string("cosine"), to_text);
  if (!metric) return nullptr;
  auto precision = or_default(a[4], "precision", std::string("f16"), to_text);
  if (!precision) return nullptr;
  auto pre = or_default(a[5], "pre_normalize", false, to_bool);
  if (!pre) return nullptr;
  auto m = to_optional(a[6], "hnsw_m", to_u32);
  if (!m) return nullptr;
  auto ef = to_optional(a[7], "hnsw_ef_construction", to_u32);
  if (!ef) return nullptr;
  auto opts = opt_catalog_opts(a[8]);
  if (!opts) return nullptr;
  // A dimension of 0 or HNSW settings the index builder refuses would only
  // fail at the first write; refused here instead.
  if (*dim == 0) return raise(PyExc_ValueError, "dim must be at least 1 (got 0)"), nullptr;
  if (!check_hnsw_params(*m, *ef)) return nullptr;
  auto parsed_precision = parse_precision(*precision);
  if (!parsed_precision) return nullptr;
  auto rt = create_runtime();
  if (!rt) return nullptr;
  auto handle = catalog_from_opts(*path, *opts);
  if (!handle) return nullptr;
  core::VectorStoragePolicy policy = core::VectorStoragePolicy::new_(*column, *dim, metric_of(*metric));
  policy.precision = *parsed_precision;
  policy.pre_normalize = *pre;
  policy.hnsw_m = *m;
  policy.hnsw_ef_construction = *ef;
  auto id = block_on([&] { return handle->catalog->add_vector_column(default_table_ident(), policy); });
  if (!id) return raise_core(id.error()), nullptr;
  return new_int(*id).release();
}

constexpr const char kVecDoc[] =
    "add_vector_column(table_path, column, dim, metric=\"cosine\", precision=\"f16\", pre_normalize=False, hnsw_m=None, hnsw_ef_construction=None, catalog_opts=None)\n"
    "--\n"
    "\n"
    "Register a further vector column on the Fenwix table with its own index settings;\n"
    "existing rows hold null in it until they are backfilled (backfill_vector_column).\n"
    "\n"
    "Args:\n"
    "    table_path: the table's location (a folder, file://, s3://, s3a://, gs:// or az:// URL).\n"
    "    column: the new column's name.\n"
    "    dim: its dimension (at least 1).\n"
    "    metric: \"cosine\" (default), \"euclidean\", \"dot_product\" or \"normalized_cosine\".\n"
    "    precision: \"f16\" (default), \"f32\" or \"i8\": how its vectors are stored.\n"
    "    pre_normalize: recorded with the column's settings (default False).\n"
    "    hnsw_m: HNSW M parameter (connections per node, default 16); at least 2.\n"
    "    hnsw_ef_construction: HNSW ef_construction (default 150); at least 1.\n"
    "    catalog_opts: the catalog options, a dict of str to str (see help(_fenwix));\n"
    "        None (default): the file-system catalog at `table_path`.\n"
    "\n"
    "Returns:\n"
    "    the new schema id (int).";

}  // namespace

PyMethodDef add_column_def = {"add_column", FX_PY_VARARGS(add_column_body), METH_VARARGS | METH_KEYWORDS,
                              kAddDoc};
PyMethodDef rename_column_def = {"rename_column", FX_PY_VARARGS(rename_column_body),
                                 METH_VARARGS | METH_KEYWORDS, kRenameDoc};
PyMethodDef add_vector_column_def = {"add_vector_column", FX_PY_VARARGS(add_vector_column_body),
                                     METH_VARARGS | METH_KEYWORDS, kVecDoc};

}  // namespace fenwix::py
