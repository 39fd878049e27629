#include "fenwix/py/dict_build.h"

namespace fenwix::py {
namespace {
PyResult<void> set(PyObject* dict, const char* key, Ref value) {
  if (PyDict_SetItemString(dict, key, value.get()) < 0) return raised();
  return {};
}
}  // namespace

PyResult<void> set_text(PyObject* dict, const char* key, std::string_view value) {
  return set(dict, key, new_str(value));
}
PyResult<void> set_count(PyObject* dict, const char* key, std::uint64_t value) {
  return set(dict, key, new_uint(value));
}
PyResult<void> set_text_list(PyObject* dict, const char* key, const std::vector<std::string>& values) {
  Ref list = Ref::steal(checked(PyList_New(static_cast<Py_ssize_t>(values.size()))));
  for (std::size_t i = 0; i < values.size(); ++i) {
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), new_str(values[i]).release());
  }
  return set(dict, key, std::move(list));
}
PyResult<void> set_opt_i64(PyObject* dict, const char* key, std::optional<std::int64_t> value) {
  return set(dict, key, value ? new_int(*value) : Ref::borrow(Py_None));
}

}  // namespace fenwix::py
