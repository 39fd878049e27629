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

PyModuleDef_Slot kSlots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&exec_module)},
    {0, nullptr},
};

PyModuleDef kModule = {
    PyModuleDef_HEAD_INIT,
    "_fenwix",
    "",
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
