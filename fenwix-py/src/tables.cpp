// info and create_table: the table functions that need only the catalog.
#include <map>
#include <string>

#include <fmt/format.h>

#include "fenwix/catalog/data_file_entry.h"
#include "fenwix/core/schema.h"
#include "fenwix/py/args.h"
#include "fenwix/py/call_frame.h"
#include "fenwix/py/dict_build.h"
#include "fenwix/py/module.h"
#include "fenwix/py/policy_args.h"

namespace fenwix::py {
namespace {

PyResult<std::optional<CatalogOpts>> opt_catalog_opts(PyObject* o) {
  return to_optional(o, "catalog_opts", to_str_map);
}

// ---- info ----

constexpr Param kInfoParams[] = {{"path", true}, {"catalog_opts"}};
constexpr Signature kInfoSig{"info()", kInfoParams};

PyObject* info_body(PyObject* args, PyObject* kwargs) {
  PyObject* a[2];
  if (!match_args(kInfoSig, args, kwargs, a)) return nullptr;
  auto path = to_text(a[0], "path");
  if (!path) return nullptr;
  auto opts = opt_catalog_opts(a[1]);
  if (!opts) return nullptr;
  auto rt = create_runtime();
  if (!rt) return nullptr;
  auto handle = catalog_from_opts(*path, *opts);
  if (!handle) return nullptr;
  const catalog::TableIdent ident = default_table_ident();

  // One read of the table: the snapshot id, properties and file counts all
  // come from the same version, even while a commit lands meanwhile.
  auto snapshot = block_on([&] { return handle->catalog->load_snapshot(ident); });
  if (!snapshot) return raise_core(snapshot.error()), nullptr;
  const catalog::LoadedTable* loaded = &snapshot->table;
  const std::vector<catalog::DataFileEntry>* files = &snapshot->files;

  std::uint64_t rows = 0, size = 0, indexed = 0, failed = 0;
  std::vector<std::string> foreign;
  for (const catalog::DataFileEntry& e : *files) {
    rows += e.record_count;
    size += e.file_size_in_bytes;
    if (e.index_status == catalog::IndexStatus::Ready) ++indexed;
    if (e.index_status == catalog::IndexStatus::Failed) ++failed;
    if (e.is_foreign()) foreign.push_back(e.file_path);
  }
  auto prop = [&](const char* key) -> std::optional<std::string> {
    auto it = loaded->properties.find(key);
    if (it == loaded->properties.end()) return std::nullopt;
    return it->second;
  };
  Ref d = Ref::steal(checked(PyDict_New()));
  PyObject* o = d.get();
  if (!set_text(o, "table", "default.table") ||
      !set_text(o, "location", prop("fenwix.location").value_or(loaded->location)) ||
      !set_text(o, "vector_column", prop("fenwix.vector-column").value_or("-")) ||
      !set_text(o, "vector_dim", prop("fenwix.vector-dim").value_or("-")) ||
      !set_text(o, "vector_metric", prop("fenwix.vector-metric").value_or("-")) ||
      !set_count(o, "files", files->size()) || !set_count(o, "indexed_files", indexed) ||
      !set_count(o, "failed_files", failed) || !set_count(o, "foreign_files", foreign.size()) ||
      !set_text_list(o, "foreign_file_paths", foreign) || !set_count(o, "rows", rows) ||
      !set_count(o, "size_bytes", size) || !set_opt_i64(o, "snapshot_id", loaded->current_snapshot_id)) {
    return nullptr;
  }
  return d.release();
}

constexpr const char kInfoDoc[] =
    "info(path, catalog_opts=None)\n"
    "--\n"
    "\n"
    "Reports the state of the Fenwix table at `path` from its metadata alone (no data\n"
    "file is read). Raises ValueError when no table is there.\n"
    "\n"
    "Args:\n"
    "    path: the table's location (a folder, file://, s3://, s3a://, gs:// or az:// URL).\n"
    "    catalog_opts: the catalog options, a dict of str to str (see help(_fenwix));\n"
    "        None (default): the file-system catalog at `path`.\n"
    "\n"
    "Returns:\n"
    "    a dict with \"table\", \"location\", \"vector_column\", \"vector_dim\" and\n"
    "    \"vector_metric\" (texts as the table properties record them, \"-\" when absent),\n"
    "    \"files\", \"indexed_files\", \"failed_files\", \"foreign_files\" (files without\n"
    "    Fenwix's index section), \"foreign_file_paths\", \"rows\" and \"size_bytes\" (deleted\n"
    "    rows included) and \"snapshot_id\" (None before the first commit).";

// ---- create_table ----

constexpr Param kCreateParams[] = {
    {"path", true},      {"dim", true},         {"vector_column"},        {"metric"},
    {"precision"},       {"format_version"},    {"hnsw_m"},               {"hnsw_ef_construction"},
    {"pre_normalize"},   {"modality"},          {"partition_by"},         {"partition_value"},
    {"partition_column_type"}, {"partition_fields_json"}, {"fts_columns"}, {"fts_tokenizer"},
    {"embedding_model"}, {"namespace"},         {"table_name"},           {"catalog_opts"},
};
constexpr Signature kCreateSig{"create_table()", kCreateParams};

std::optional<std::string> non_empty(std::string s) {
  if (s.empty()) return std::nullopt;
  return s;
}

PyObject* create_table_body(PyObject* args, PyObject* kwargs) {
  PyObject* a[20];
  if (!match_args(kCreateSig, args, kwargs, a)) return nullptr;
  auto text_or = [&](int i, const char* dflt) {
    return or_default(a[i], kCreateParams[i].name, std::string(dflt), to_text);
  };
  auto path = to_text(a[0], "path");
  if (!path) return nullptr;
  auto dim = to_u32(a[1], "dim");
  if (!dim) return nullptr;
  auto vector_column = text_or(2, "embedding");
  if (!vector_column) return nullptr;
  auto metric_text = text_or(3, "cosine");
  if (!metric_text) return nullptr;
  auto precision_text = text_or(4, "f16");
  if (!precision_text) return nullptr;
  auto format_version = or_default(a[5], "format_version", std::uint8_t{2}, to_u8);
  if (!format_version) return nullptr;
  auto hnsw_m = to_optional(a[6], "hnsw_m", to_u32);
  if (!hnsw_m) return nullptr;
  auto hnsw_ef = to_optional(a[7], "hnsw_ef_construction", to_u32);
  if (!hnsw_ef) return nullptr;
  auto pre_normalize = or_default(a[8], "pre_normalize", false, to_bool);
  if (!pre_normalize) return nullptr;
  std::string texts[10];  // modality .. table_name
  const char* defaults[10] = {"", "", "", "", "", "", "", "", "default", "table"};
  for (int i = 0; i < 10; ++i) {
    auto t = text_or(9 + i, defaults[i]);
    if (!t) return nullptr;
    texts[i] = std::move(*t);
  }
  auto& [modality_text, partition_by, partition_value, partition_column_type, partition_fields_json,
         fts_columns, fts_tokenizer, embedding_model, ns, table_name] = texts;
  auto opts = opt_catalog_opts(a[19]);
  if (!opts) return nullptr;

  auto rt = create_runtime();
  if (!rt) return nullptr;
  auto handle = catalog_from_opts(*path, *opts);
  if (!handle) return nullptr;
  const catalog::TableIdent ident = catalog::TableIdent::new_(ns, table_name);

  auto metric = parse_metric(*metric_text);
  if (!metric) return nullptr;
  auto precision = parse_precision(*precision_text);
  if (!precision) return nullptr;
  if (*format_version > 3) {
    return raise_core(CoreError::unsupported_format_version(*format_version)), nullptr;
  }
  if (!check_hnsw_params(*hnsw_m, *hnsw_ef)) return nullptr;
  auto modality = parse_modality(modality_text);
  if (!modality) return nullptr;
  std::vector<core::PartitionDef> partition_fields;
  if (!partition_fields_json.empty()) {
    auto defs = core::parse_partition_defs_json(partition_fields_json);
    if (!defs) {
      return raise(PyExc_ValueError, "invalid partition_fields_json: " + defs.error().to_string()), nullptr;
    }
    partition_fields = std::move(*defs);
  }
  catalog::StringMap fts;
  if (!fts_columns.empty()) {
    fts["fenwix.fts.enabled"] = "true";
    fts["fenwix.fts.text-columns"] = fts_columns;
    if (!fts_tokenizer.empty()) fts["fenwix.fts.tokenizer"] = fts_tokenizer;
  }

  core::VectorStoragePolicy policy = core::VectorStoragePolicy::new_(*vector_column, *dim, *metric);
  policy.precision = *precision;
  policy.pre_normalize = *pre_normalize;
  policy.hnsw_m = *hnsw_m;
  policy.hnsw_ef_construction = *hnsw_ef;
  if (!embedding_model.empty()) policy.embedding_model = core::EmbeddingModelInfo{embedding_model, {}, {}, {}};
  policy.modality = *modality;
  policy.partition_by = non_empty(partition_by);
  policy.partition_value = non_empty(partition_value);
  policy.partition_column_type = non_empty(partition_column_type);
  policy.partition_fields = std::move(partition_fields);

  catalog::CreateTableRequest request;
  request.policy = std::move(policy);
  request.format_version = *format_version;
  request.extra_properties = std::move(fts);
  auto created = block_on([&] { return handle->catalog->create_table(ident, request); });
  if (!created) return raise_core(created.error()), nullptr;
  return Py_NewRef(Py_True);
}

constexpr const char kCreateDoc[] =
    "create_table(path, dim, vector_column=\"embedding\", metric=\"cosine\", precision=\"f16\", format_version=2, hnsw_m=None, hnsw_ef_construction=None, pre_normalize=False, modality=\"\", partition_by=\"\", partition_value=\"\", partition_column_type=\"\", partition_fields_json=\"\", fts_columns=\"\", fts_tokenizer=\"\", embedding_model=\"\", namespace=\"default\", table_name=\"table\", catalog_opts=None)\n"
    "--\n"
    "\n"
    "Create an empty Fenwix/Iceberg table with the given schema and policy.\n"
    "\n"
    "The other calls open the table \"table\" of the namespace \"default\" below their\n"
    "location; they do not open a table created under another name.\n"
    "\n"
    "Args:\n"
    "    path: the table's location (a folder, file://, s3://, s3a://, gs:// or az:// URL).\n"
    "    dim: the vector column's dimension.\n"
    "    vector_column: the vector column's name (default \"embedding\").\n"
    "    metric: \"cosine\" (default), \"euclidean\", \"dot_product\" or \"normalized_cosine\".\n"
    "    precision: \"f16\" (default), \"f32\" or \"i8\": how vectors are stored.\n"
    "    format_version: the Iceberg format version, 1 to 3 (default 2); below 3 gives 2.\n"
    "        See the README on choosing 2 or 3.\n"
    "    hnsw_m: the HNSW M (at least 2) recorded on the table, which compaction uses for\n"
    "        the files it merges (a TableWriter follows its own `hnsw_m`). None\n"
    "        (default): 16.\n"
    "    hnsw_ef_construction: the HNSW ef_construction (at least 1), recorded in the\n"
    "        same way. None (default): 150.\n"
    "    pre_normalize: recorded in the same way: with the cosine metric, the indexes\n"
    "        hold unit-length copies of the vectors. Default False.\n"
    "    modality: \"\" (default: none), \"text\", \"image\", \"audio\" or \"video\".\n"
    "    partition_by: a column to partition by (identity); \"\" (default): none.\n"
    "    partition_value: not used by a new table (a writer's partition value is given\n"
    "        to TableWriter); default \"\".\n"
    "    partition_column_type: the type of the `partition_by` column; \"\" (default):\n"
    "        \"string\".\n"
    "    partition_fields_json: the partition fields, a JSON array of {\"column\",\n"
    "        \"transform\", \"column_type\"} objects or 3-string arrays (transforms\n"
    "        \"identity\" and \"truncate[W]\" of string, int and long columns); \"\" (default):\n"
    "        `partition_by` alone.\n"
    "    fts_columns: comma-separated text columns to record as the table's full-text\n"
    "        settings, which compaction uses for the files it merges (a TableWriter\n"
    "        builds full-text indexes only with its `fts_text_columns`); \"\" (default):\n"
    "        none.\n"
    "    fts_tokenizer: the full-text tokenizer recorded with `fts_columns`: \"default\",\n"
    "        \"en_stem\" or \"cjk_ngram\"; \"\" (default): \"default\".\n"
    "    embedding_model: the embedding model's name, recorded in the table properties;\n"
    "        \"\" (default): none.\n"
    "    namespace: the table's namespace (default \"default\").\n"
    "    table_name: the table's name (default \"table\").\n"
    "    catalog_opts: the catalog options, a dict of str to str (see help(_fenwix));\n"
    "        None (default): the file-system catalog at `path`.\n"
    "\n"
    "Returns:\n"
    "    True on success, raises ValueError on error.";

}  // namespace

PyMethodDef info_def = {"info", FX_PY_VARARGS(info_body), METH_VARARGS | METH_KEYWORDS, kInfoDoc};
PyMethodDef create_table_def = {"create_table", FX_PY_VARARGS(create_table_body),
                                METH_VARARGS | METH_KEYWORDS, kCreateDoc};

}  // namespace fenwix::py
