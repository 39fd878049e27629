// The module definition and its execution slot. The two lists below give
// the registration order, which is also the order of __all__: the classes
// first, then the functions. Functions and classes not built yet join their
// list at the place the comments mark.
#include "fenwix/py/module.h"

#include <cstring>

#include "fenwix/py/args.h"

namespace fenwix::py {
namespace {

struct ClassEntry {
  const char* name;
  PyTypeObject* (*type)();
};

const ClassEntry kClasses[] = {
    {"TableWriter", table_writer_type},
    {"VectorColSpec", vector_col_spec_type},
    {"WorkingMemoryBuffer", working_memory_buffer_type},
    {"TimestampNs", timestamp_ns_type},
};

PyMethodDef* const kFunctions[] = {
    &search_def,
    &search_text_def,
    &search_multimodal_def,
    &search_with_data_def,
    &read_changes_def,
    &assemble_context_def,
    &migrate_embeddings_def,
    &decay_memories_def,
    &delete_rows_def,
    &now_ns_def,
    &add_column_def,
    &rename_column_def,
    &delete_where_def,
    &hardware_info_def,
    &add_vector_column_def,
    &backfill_vector_column_def,
    &compact_def,
    &info_def,
    &estimate_def,
    &create_table_def,
};

PyResult<void> export_name(PyObject* module, PyObject* all, PyObject* name, PyObject* value) {
  if (PyList_Append(all, name) < 0) return raised();
  if (PyObject_SetAttr(module, name, value) < 0) return raised();
  return {};
}

int exec_module(PyObject* module) {
  return guarded<int>(-1, [&]() -> int {
    if (module == nullptr) return -1;
    if (!PyObject_TypeCheck(module, &PyModule_Type)) {
      type_mismatch(module, "module");
      return -1;
    }
    Ref all = Ref::steal(PyObject_GetAttrString(module, "__all__"));
    if (!all) {
      if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
      PyErr_Clear();
      all = Ref::steal(PyList_New(0));
      if (!all || PyObject_SetAttrString(module, "__all__", all.get()) < 0) return -1;
    }
    if (!PyList_Check(all.get())) {
      type_mismatch(all.get(), "list");
      return -1;
    }
    for (const ClassEntry& c : kClasses) {
      PyTypeObject* type = c.type();
      if (type == nullptr) return -1;
      Ref name = Ref::steal(PyUnicode_FromStringAndSize(c.name, static_cast<Py_ssize_t>(std::strlen(c.name))));
      if (!name) return -1;
      if (!export_name(module, all.get(), name.get(), reinterpret_cast<PyObject*>(type))) return -1;
    }
    Ref version = Ref::steal(PyUnicode_FromString(FENWIX_VERSION));
    if (!version || PyObject_SetAttrString(module, "__version__", version.get()) < 0) return -1;
    Ref modname = Ref::steal(PyModule_GetNameObject(module));
    if (!modname) return -1;
    for (PyMethodDef* def : kFunctions) {
      Ref fn = Ref::steal(PyCMethod_New(def, module, modname.get(), nullptr));
      if (!fn) return -1;
      Ref name = Ref::steal(PyObject_GetAttrString(fn.get(), "__name__"));
      if (!name) return -1;
      if (!export_name(module, all.get(), name.get(), fn.get())) return -1;
    }
    return 0;
  });
}

// help(_fenwix): what the module is, where to start, and what every call
// that touches a table shares (its location and catalog_opts).
constexpr const char kModuleDoc[] =
    "Fenwix: embedding vectors with their texts and columns in Apache Iceberg tables of\n"
    "Parquet data files. Each data file carries its own vector index (HNSW or IVF-PQ) and,\n"
    "when asked, a full-text index; other Iceberg and Parquet readers see the same rows.\n"
    "\n"
    "Where to start: write rows with TableWriter, then search them.\n"
    "\n"
    "    import _fenwix as fx\n"
    "    w = fx.TableWriter(\"/data/docs\", dim=384, bm25_text_column=\"text\")\n"
    "    w.write_batch(texts, embeddings, extra_columns={\"title\": titles})\n"
    "    snapshot_id = w.commit()            # everything written, as one snapshot\n"
    "\n"
    "    fx.search(\"/data/docs\", query_vector, top_k=10)\n"
    "    # [{\"row_id\": int, \"distance\": float, \"file\": str}, ...]; lower is nearer\n"
    "    fx.search_with_data(\"/data/docs\", query_vector)\n"
    "    # Arrow IPC file bytes: the hits' rows plus \"_distance\"\n"
    "    # (pyarrow.ipc.open_file(data).read_all())\n"
    "    fx.search_text(\"/data/docs\", \"split a string\", text_column=\"text\")\n"
    "    # BM25 ranking; \"distance\" is the negated score\n"
    "    fx.search(\"/data/docs\", query_vector, hybrid_text=\"split\", text_column=\"text\")\n"
    "    # vector and BM25 ranks fused (RRF); \"distance\" is the negated fused score\n"
    "\n"
    "The other calls: info (a table's state), create_table, add_column, rename_column,\n"
    "add_vector_column and backfill_vector_column (the schema), delete_rows and\n"
    "delete_where, compact, read_changes (the rows changed between two snapshots),\n"
    "migrate_embeddings, decay_memories, search_multimodal, assemble_context,\n"
    "WorkingMemoryBuffer, and the helpers estimate, hardware_info, now_ns, TimestampNs\n"
    "and VectorColSpec. help() of each describes its parameters and result.\n"
    "\n"
    "Locations. Every call that touches a table takes its location: a local folder\n"
    "(relative to the current folder, ~ and ~user expanded, or a file:// URL), or\n"
    "s3://bucket/prefix (also s3a://), gs://bucket/prefix or az://container/prefix,\n"
    "whose credentials come from the environment (see the README); a location with\n"
    "any other scheme is refused. The calls open the table named \"table\" in the\n"
    "namespace \"default\" there.\n"
    "\n"
    "Catalog options. `catalog_opts` is None (the same as {}) or a dict of str to str\n"
    "with these keys (any other key is refused):\n"
    "    catalog: \"hadoop\" (default: the table's metadata files lie below the location)\n"
    "        or \"rest\" (an Iceberg REST catalog service keeps the table's versions).\n"
    "    rest_uri: the service's base URI; required with \"rest\". Plain http only to a\n"
    "        loopback address, unless the environment sets FENWIX_REST_ALLOW_HTTP=1.\n"
    "    rest_auth: \"none\" (default), \"bearer\" or \"oauth2\".\n"
    "    rest_token: the bearer token; required with \"bearer\".\n"
    "    rest_oauth_token_endpoint, rest_oauth_client_id, rest_oauth_client_secret: the\n"
    "        OAuth2 client-credentials grant; required with \"oauth2\".\n"
    "    rest_oauth_scope: the OAuth2 scope (optional).\n"
    "    rest_prefix: the service's path prefix after \"/v1/\" (optional).\n"
    "    rest_warehouse: the warehouse name sent to the service (optional).\n"
    "\n"
    "Errors. A failure raises ValueError with its cause's text; an argument of the\n"
    "wrong type or range raises TypeError or OverflowError with a note naming the\n"
    "parameter.";

PyModuleDef_Slot kSlots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&exec_module)},
    {0, nullptr},
};

PyModuleDef kModule = {
    PyModuleDef_HEAD_INIT,
    "_fenwix",
    kModuleDoc,
    0,
    nullptr,
    kSlots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

PyObject* module_definition() { return PyModuleDef_Init(&kModule); }

PyTypeObject* type_once(PyTypeObject*& slot, PyType_Spec& spec) {
  if (slot == nullptr) slot = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&spec));
  return slot;
}

}  // namespace fenwix::py
