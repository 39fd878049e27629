// TimestampNs: marks an extra-column value as a point in time (nanoseconds
// since the Unix epoch, UTC), so the column becomes an Arrow timestamp.
#include <new>

#include <fmt/format.h>

#include "fenwix/py/args.h"
#include "fenwix/py/classes.h"
#include "fenwix/py/module.h"

namespace fenwix::py {
namespace {

constexpr Param kParams[] = {{"ns", true}};
constexpr Signature kSig{"TimestampNs.__new__()", kParams};

PyObject* ts_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded_object([&]() -> PyObject* {
    PyObject* a[1];
    if (!match_args(kSig, args, kwargs, a)) return nullptr;
    auto ns = to_i64(a[0], "ns");
    if (!ns) return nullptr;
    PyObject* self = type->tp_alloc(type, 0);
    if (self == nullptr) return nullptr;
    auto* obj = reinterpret_cast<TimestampNsObject*>(self);
    new (&obj->borrow) BorrowFlag();
    obj->ns = *ns;
    return self;
  });
}

void ts_dealloc(PyObject* self) {
  guarded<int>(0, [&] {
    PyTypeObject* type = Py_TYPE(self);
    type->tp_free(self);
    Py_DECREF(type);
    return 0;
  });
}

PyObject* ts_repr(PyObject* self) {
  return guarded_object([&]() -> PyObject* {
    auto* obj = reinterpret_cast<TimestampNsObject*>(self);
    auto b = SharedBorrow::take(obj->borrow);
    if (!b) return nullptr;
    return new_str(fmt::format("TimestampNs({})", obj->ns)).release();
  });
}

PyObject* ts_int(PyObject* self) {
  return guarded_object([&]() -> PyObject* {
    auto* obj = reinterpret_cast<TimestampNsObject*>(self);
    auto b = SharedBorrow::take(obj->borrow);
    if (!b) return nullptr;
    return new_int(obj->ns).release();
  });
}

PyObject* ts_get_ns(PyObject* self, void*) { return ts_int(self); }

PyGetSetDef kGetSet[] = {
    {"ns", ts_get_ns, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

constexpr const char kDoc[] =
    "TimestampNs(ns)\n"
    "--\n"
    "\n"
    "A point in time in nanoseconds since the Unix epoch (UTC). An extra_columns value\n"
    "whose elements are TimestampNs objects becomes a Fenwix timestamp column instead of\n"
    "an integer column; the table stores microseconds, so the sub-microsecond part is\n"
    "not kept. Use now_ns() for the current time. int(t) and t.ns give the count.\n"
    "\n"
    "Args:\n"
    "    ns: int, nanoseconds since the Unix epoch (signed 64-bit).";

PyType_Slot kSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(&ts_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&ts_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(&ts_repr)},
    {Py_nb_int, reinterpret_cast<void*>(&ts_int)},
    {Py_tp_getset, kGetSet},
    {Py_tp_doc, const_cast<char*>(kDoc)},
    {0, nullptr},
};

PyType_Spec kSpec = {"builtins.TimestampNs", sizeof(TimestampNsObject), 0, Py_TPFLAGS_DEFAULT, kSlots};

PyTypeObject* g_type = nullptr;

}  // namespace

PyTypeObject* timestamp_ns_type() { return type_once(g_type, kSpec); }

}  // namespace fenwix::py
