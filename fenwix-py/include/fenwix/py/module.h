// The module _fenwix: its definition, the registration order, and the
// adapters through which the interpreter enters a function body.
//
// To add a module function: write its body as
//   PyObject* name_body(PyObject* args, PyObject* kwargs)
// (match_args + converters, then the work; return a new reference, or
// nullptr with a Python error set), define
//   PyMethodDef name_def = {"name", FX_PY_VARARGS(name_body),
//                           METH_VARARGS | METH_KEYWORDS, name_doc};
// beside it, declare the def below and put &name_def into the function list
// in module.cpp at its place. The docstring starts with the text signature:
// "name(a, b=1)\n--\n\n" and then the description. Bodies that touch a
// table build their runtime and catalog with call_frame.h and run each core
// operation inside block_on (the interpreter lock is released meanwhile);
// a CoreError is raised with raise_core. No-argument functions use
// FX_PY_NOARGS and METH_NOARGS.
//
// To add a class: an object struct with PyObject_HEAD, a BorrowFlag and the
// native state (classes.h); a PyType_Spec named "builtins.Name" whose
// Py_tp_doc starts with the constructor's signature "Name(a, b=1)\n--\n\n";
// tp_new, tp_dealloc and every slot or getter entered through guarded();
// a type getter using type_once; then its entry in the class list of
// module.cpp (timestamp_ns.cpp and vector_col_spec.cpp are the patterns).
#pragma once

#include "fenwix/py/guard.h"
#include "fenwix/py/ref.h"

namespace fenwix::py {

// PyModuleDef_Init of the module definition (one execution slot, no state,
// no method table, the module docstring).
PyObject* module_definition();

using VarargsBody = PyObject* (*)(PyObject* args, PyObject* kwargs);
using NoargsBody = PyObject* (*)();

template <VarargsBody Body>
PyObject* varargs_entry(PyObject* /*module*/, PyObject* args, PyObject* kwargs) {
  return guarded_object([&] { return Body(args, kwargs); });
}

template <NoargsBody Body>
PyObject* noargs_entry(PyObject* /*module*/, PyObject* /*unused*/) {
  return guarded_object([&] { return Body(); });
}

#define FX_PY_VARARGS(body) \
  reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&::fenwix::py::varargs_entry<body>))
#define FX_PY_NOARGS(body) \
  reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&::fenwix::py::noargs_entry<body>))

// ---- Module functions (each defined beside its body) ----
extern PyMethodDef assemble_context_def;
extern PyMethodDef now_ns_def;
extern PyMethodDef hardware_info_def;
extern PyMethodDef info_def;
extern PyMethodDef estimate_def;
extern PyMethodDef create_table_def;
extern PyMethodDef search_def;
extern PyMethodDef search_text_def;
extern PyMethodDef search_multimodal_def;
extern PyMethodDef search_with_data_def;
extern PyMethodDef read_changes_def;
extern PyMethodDef delete_rows_def;
extern PyMethodDef delete_where_def;
extern PyMethodDef add_column_def;
extern PyMethodDef rename_column_def;
extern PyMethodDef add_vector_column_def;
extern PyMethodDef compact_def;
extern PyMethodDef migrate_embeddings_def;
extern PyMethodDef backfill_vector_column_def;
extern PyMethodDef decay_memories_def;

// ---- Classes: type objects, created once per process on first use and
// never freed; nullptr with a Python error set if creation fails ----
PyTypeObject* table_writer_type();
PyTypeObject* vector_col_spec_type();
PyTypeObject* working_memory_buffer_type();
PyTypeObject* timestamp_ns_type();

// Creates a heap type from `spec` once (under the interpreter lock).
PyTypeObject* type_once(PyTypeObject*& slot, PyType_Spec& spec);

}  // namespace fenwix::py
