// compact: one compaction pass over the table's small files.
#include "fenwix/py/args.h"
#include "fenwix/py/call_frame.h"
#include "fenwix/py/module.h"
#include "fenwix/py/policy_args.h"
#include "fenwix/query/maintenance/maintenance.h"

namespace fenwix::py {
namespace {

constexpr Param kCompactParams[] = {{"path", true},         {"min_files"}, {"target_size_bytes"},
                                    {"max_files_per_pass"}, {"deferred"},  {"catalog_opts"}};
constexpr Signature kCompactSig{"compact()", kCompactParams};

PyResult<void> set_item(PyObject* dict, const char* key, PyObject* value) {
  if (value == nullptr) return raised();
  Ref owned = Ref::steal(value);
  if (PyDict_SetItemString(dict, key, owned.get()) < 0) return raised();
  return {};
}

PyObject* compact_body(PyObject* args, PyObject* kwargs) {
  PyObject* a[6];
  if (!match_args(kCompactSig, args, kwargs, a)) return nullptr;
  auto path = to_text(a[0], "path");
  if (!path) return nullptr;
  query::maintenance::CompactionOptions options;
  auto min_files = or_default(a[1], "min_files", std::uint64_t{4}, to_u64);
  if (!min_files) return nullptr;
  auto target = or_default(a[2], "target_size_bytes", std::uint64_t{536870912}, to_u64);
  if (!target) return nullptr;
  auto max_files = or_default(a[3], "max_files_per_pass", std::uint64_t{20}, to_u64);
  if (!max_files) return nullptr;
  auto deferred = or_default(a[4], "deferred", false, to_bool);
  if (!deferred) return nullptr;
  auto opts = to_optional(a[5], "catalog_opts", to_str_map);
  if (!opts) return nullptr;
  options.planner = {*min_files, *target, *max_files};

  auto rt = create_runtime();
  if (!rt) return nullptr;
  auto handle = catalog_from_opts(*path, *opts);
  if (!handle) return nullptr;
  const auto ident = default_table_ident();
  auto table = block_on([&] { return handle->catalog->load_table(ident); });
  if (!table) return raise_core(table.error()), nullptr;
  if (auto cols = query::maintenance::vector_columns_from_properties(table->properties); !cols)
    return raise(PyExc_ValueError, cols.error().message()), nullptr;

  auto result = block_on([&] {
    return *deferred ? query::maintenance::compact_deferred(**rt, handle->catalog, handle->store, ident, options)
                     : query::maintenance::compact_and_commit(*handle->catalog, handle->store, ident, options);
  });
  rt->reset();
  if (!result) return raise_core(result.error()), nullptr;

  Ref dict = Ref::steal(PyDict_New());
  if (!dict) return nullptr;
  const bool merged = result->merged.has_value();
  // A pass whose planned rows were all deleted drops its files and writes
  // nothing: it compacted, with no output.
  const bool compacted = merged || result->files_merged > 0;
  if (!set_item(dict.get(), "ok", Py_NewRef(Py_True)) ||
      !set_item(dict.get(), "files_compacted", PyLong_FromUnsignedLongLong(compacted ? 1 : 0)) ||
      !set_item(dict.get(), "output_path",
                merged ? PyUnicode_FromStringAndSize(result->merged->file_path.data(),
                                                     static_cast<Py_ssize_t>(result->merged->file_path.size()))
                       : Py_NewRef(Py_None)) ||
      !set_item(dict.get(), "index_pending", Py_NewRef(result->index_pending ? Py_True : Py_False)))
    return nullptr;
  return dict.release();
}

constexpr const char kCompactDoc[] =
    "compact(path, min_files=4, target_size_bytes=536870912, max_files_per_pass=20, deferred=False, catalog_opts=None)\n"
    "--\n"
    "\n"
    "Merge small data files of the Fenwix table into one larger file with its own\n"
    "vector indexes and commit it as one snapshot. Rows removed by deletion vectors or\n"
    "equality deletes stay removed; a commit that lands meanwhile is kept. The merged\n"
    "files stay stored (older snapshots still list them).\n"
    "\n"
    "Args:\n"
    "    path: the table's location (a folder, file://, s3://, s3a://, gs:// or az:// URL).\n"
    "    min_files: the minimum of eligible files needed to trigger a compaction\n"
    "        (default 4).\n"
    "    target_size_bytes: files smaller than this are merge candidates (files without\n"
    "        an index are always taken); default 536870912 (512 MiB).\n"
    "    max_files_per_pass: at most this many files of one partition are merged in one\n"
    "        pass (default 20).\n"
    "    deferred: True: the merged Parquet is committed at once and its index is built\n"
    "        by a background job, which the call waits for. Default False: the index is\n"
    "        built before the commit.\n"
    "    catalog_opts: the catalog options, a dict of str to str (see help(_fenwix));\n"
    "        None (default): the file-system catalog at `path`.\n"
    "\n"
    "Returns:\n"
    "    a dict: {\"ok\": True, \"files_compacted\": int, \"output_path\": str | None,\n"
    "    \"index_pending\": bool}. \"files_compacted\" is 1 when a pass committed: its\n"
    "    merged file's path, relative to the table, is \"output_path\" (None when every\n"
    "    row of the merged files was deleted, so no file was written); it is 0, with\n"
    "    \"output_path\" None, when too few files qualified. \"index_pending\" is True\n"
    "    when a deferred build did not finish within the call (the next TableWriter\n"
    "    opened on the table resumes it).";

}  // namespace

PyMethodDef compact_def = {"compact", FX_PY_VARARGS(compact_body), METH_VARARGS | METH_KEYWORDS, kCompactDoc};

}  // namespace fenwix::py
