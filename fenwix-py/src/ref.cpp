#include "fenwix/py/ref.h"

#include <string>

#include "common/panic.h"

namespace fenwix::py {

std::unexpected<Raised> raise(PyObject* type, std::string_view message) {
  PyObject* text = PyUnicode_FromStringAndSize(message.data(), static_cast<Py_ssize_t>(message.size()));
  if (text != nullptr) {
    PyErr_SetObject(type, text);
    Py_DECREF(text);
  }
  return raised();
}

std::string type_name(PyObject* o) {
  std::string_view full = Py_TYPE(o)->tp_name;
  auto dot = full.rfind('.');
  if (dot != std::string_view::npos) full.remove_prefix(dot + 1);
  return std::string(full);
}

PyObject* checked(PyObject* o) {
  if (o == nullptr) {
    if (PyErr_Occurred()) PyErr_WriteUnraisable(nullptr);
    FX_PANIC("PyObject pointer is null");
  }
  return o;
}

Ref new_str(std::string_view s) {
  return Ref::steal(checked(PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()))));
}
Ref new_int(long long v) { return Ref::steal(checked(PyLong_FromLongLong(v))); }
Ref new_uint(unsigned long long v) { return Ref::steal(checked(PyLong_FromUnsignedLongLong(v))); }
Ref new_float(double v) { return Ref::steal(checked(PyFloat_FromDouble(v))); }

}  // namespace fenwix::py
