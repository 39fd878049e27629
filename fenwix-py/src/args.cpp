#include "fenwix/py/args.h"

#include <optional>
#include <string_view>

#include <climits>
#include <cstring>
#include <string>

#include <fmt/format.h>

namespace fenwix::py {
namespace {

std::string quoted_list(const std::vector<const char*>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) {
      if (names.size() == 2) {
        out += " and ";
      } else {
        out += i + 1 == names.size() ? ", and " : ", ";
      }
    }
    out += fmt::format("'{}'", names[i]);
  }
  return out;
}

// Narrow unsigned conversion through __index__ with the binding layer's
// range texts.
PyResult<unsigned long long> to_narrow_unsigned(PyObject* o, const char* name, unsigned long long max) {
  Ref index = Ref::steal(PyNumber_Index(o));
  if (!index) return with_note(name);
  int overflow = 0;
  long long v = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
  if (v == -1 && PyErr_Occurred()) return with_note(name);
  if (overflow < 0 || (overflow == 0 && v < 0)) {
    raise(PyExc_OverflowError, "number too small to fit in target type");
    return with_note(name);
  }
  if (overflow > 0 || static_cast<unsigned long long>(v) > max) {
    raise(PyExc_OverflowError, "number too large to fit in target type");
    return with_note(name);
  }
  return static_cast<unsigned long long>(v);
}

}  // namespace

std::unexpected<Raised> type_mismatch(PyObject* o, const char* expected) {
  if (o == Py_None) return raise(PyExc_TypeError, fmt::format("'None' is not an instance of '{}'", expected));
  return raise(PyExc_TypeError,
               fmt::format("'{}' object is not an instance of '{}'", type_name(o), expected));
}

std::unexpected<Raised> str_as_list(PyObject* /*o*/) {
  return raise(PyExc_TypeError, "a str is not accepted where a list is expected");
}

std::unexpected<Raised> with_note(const char* name) {
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  if (type == nullptr) return raised();
  PyErr_NormalizeException(&type, &value, &tb);
  if (value != nullptr && PyObject_HasAttrString(value, "add_note")) {
    Ref note = Ref::steal(PyUnicode_FromFormat("while processing '%s'", name));
    if (note) {
      Ref r = Ref::steal(PyObject_CallMethod(value, "add_note", "O", note.get()));
      if (!r) PyErr_Clear();
    } else {
      PyErr_Clear();
    }
  }
  PyErr_Restore(type, value, tb);
  return raised();
}

PyResult<void> match_args(const Signature& sig, PyObject* args, PyObject* kwargs,
                          std::span<PyObject*> out) {
  const std::size_t n = sig.params.size();
  for (auto& slot : out) slot = nullptr;
  const Py_ssize_t given = args == nullptr ? 0 : PyTuple_GET_SIZE(args);
  std::size_t required = 0;
  for (const Param& p : sig.params) required += p.required ? 1 : 0;
  if (static_cast<std::size_t>(given) > n) {
    const char* verb = given == 1 ? "was" : "were";
    if (required == n) {
      return raise(PyExc_TypeError, fmt::format("{} takes {} positional arguments but {} {} given",
                                                sig.callable, n, given, verb));
    }
    return raise(PyExc_TypeError, fmt::format("{} takes from {} to {} positional arguments but {} {} given",
                                              sig.callable, required, n, given, verb));
  }
  for (Py_ssize_t i = 0; i < given; ++i) out[static_cast<std::size_t>(i)] = PyTuple_GET_ITEM(args, i);
  if (kwargs != nullptr) {
    Py_ssize_t pos = 0;
    PyObject *key = nullptr, *value = nullptr;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      if (!PyUnicode_Check(key)) return raise(PyExc_TypeError, "keywords must be strings");
      const char* k = PyUnicode_AsUTF8(key);
      if (k == nullptr) return raised();
      std::size_t idx = n;
      for (std::size_t j = 0; j < n; ++j) {
        if (std::strcmp(sig.params[j].name, k) == 0) {
          idx = j;
          break;
        }
      }
      if (idx == n) {
        return raise(PyExc_TypeError,
                     fmt::format("{} got an unexpected keyword argument '{}'", sig.callable, k));
      }
      if (out[idx] != nullptr) {
        return raise(PyExc_TypeError,
                     fmt::format("{} got multiple values for argument '{}'", sig.callable, k));
      }
      out[idx] = value;
    }
  }
  std::vector<const char*> missing;
  for (std::size_t j = 0; j < n; ++j) {
    if (sig.params[j].required && out[j] == nullptr) missing.push_back(sig.params[j].name);
  }
  if (!missing.empty()) {
    return raise(PyExc_TypeError,
                 fmt::format("{} missing {} required positional argument{}: {}", sig.callable,
                             missing.size(), missing.size() == 1 ? "" : "s", quoted_list(missing)));
  }
  return {};
}

PyResult<std::string> to_text(PyObject* o, const char* name) {
  if (!PyUnicode_Check(o)) {
    type_mismatch(o, "str");
    return with_note(name);
  }
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(o, &size);
  if (data == nullptr) return with_note(name);
  return std::string(data, static_cast<std::size_t>(size));
}

PyResult<std::int64_t> to_i64(PyObject* o, const char* name) {
  Ref index = Ref::steal(PyNumber_Index(o));
  if (!index) return with_note(name);
  long long v = PyLong_AsLongLong(index.get());
  if (v == -1 && PyErr_Occurred()) return with_note(name);
  return static_cast<std::int64_t>(v);
}

PyResult<std::uint64_t> to_u64(PyObject* o, const char* name) {
  Ref index = Ref::steal(PyNumber_Index(o));
  if (!index) return with_note(name);
  unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return with_note(name);
  return static_cast<std::uint64_t>(v);
}

PyResult<std::uint32_t> to_u32(PyObject* o, const char* name) {
  auto v = to_narrow_unsigned(o, name, UINT32_MAX);
  if (!v) return raised();
  return static_cast<std::uint32_t>(*v);
}

PyResult<std::uint8_t> to_u8(PyObject* o, const char* name) {
  auto v = to_narrow_unsigned(o, name, UINT8_MAX);
  if (!v) return raised();
  return static_cast<std::uint8_t>(*v);
}

PyResult<double> to_f64(PyObject* o, const char* name) {
  double v = PyFloat_AsDouble(o);
  if (v == -1.0 && PyErr_Occurred()) return with_note(name);
  return v;
}

PyResult<float> to_f32(PyObject* o, const char* name) {
  auto v = to_f64(o, name);
  if (!v) return raised();
  return static_cast<float>(*v);
}

PyResult<bool> to_bool(PyObject* o, const char* name) {
  if (PyBool_Check(o)) return o == Py_True;
  // NumPy's boolean scalars convert through their truth value.
  std::string_view tn = Py_TYPE(o)->tp_name;
  if (tn == "numpy.bool_" || tn == "numpy.bool") {
    int t = PyObject_IsTrue(o);
    if (t < 0) return with_note(name);
    return t == 1;
  }
  type_mismatch(o, "bool");
  return with_note(name);
}

PyResult<std::map<std::string, std::string>> to_str_map(PyObject* o, const char* name) {
  if (!PyDict_Check(o)) {
    type_mismatch(o, "dict");
    return with_note(name);
  }
  std::map<std::string, std::string> out;
  const Py_ssize_t size = PyDict_Size(o);
  Py_ssize_t pos = 0;
  PyObject *key = nullptr, *value = nullptr;
  while (true) {
    if (PyDict_Size(o) != size) {
      raise(PyExc_RuntimeError, "dictionary changed size during iteration");
      return with_note(name);
    }
    if (!PyDict_Next(o, &pos, &key, &value)) break;
    Ref k = Ref::borrow(key), v = Ref::borrow(value);
    auto ks = to_text(k.get(), name);
    if (!ks) return raised();
    auto vs = to_text(v.get(), name);
    if (!vs) return raised();
    out.insert_or_assign(std::move(*ks), std::move(*vs));
  }
  if (static_cast<Py_ssize_t>(out.size()) != size) {
    raise(PyExc_RuntimeError, "dictionary keys changed during iteration");
    return with_note(name);
  }
  return out;
}

PyResult<std::vector<Ref>> sequence_items(PyObject* o) {
  if (PyUnicode_Check(o)) return str_as_list(o);
  if (!PySequence_Check(o)) return type_mismatch(o, "Sequence");
  std::vector<Ref> items;
  Py_ssize_t hint = PyObject_Size(o);
  if (hint < 0) {
    PyErr_Clear();
    hint = 0;
  }
  items.reserve(static_cast<std::size_t>(hint));
  Ref it = Ref::steal(PyObject_GetIter(o));
  if (!it) return raised();
  while (Ref item = Ref::steal(PyIter_Next(it.get()))) items.push_back(std::move(item));
  if (PyErr_Occurred()) return raised();
  return items;
}

PyResult<std::vector<Ref>> tuple_items(PyObject* o, const char* name, Py_ssize_t arity) {
  auto items = sequence_items(o);
  if (!items) return with_note(name);
  for (const Ref& item : *items) {
    if (!PyTuple_Check(item.get())) {
      type_mismatch(item.get(), "tuple");
      return with_note(name);
    }
    const Py_ssize_t n = PyTuple_GET_SIZE(item.get());
    if (n != arity) {
      raise(PyExc_TypeError,
            fmt::format("expected tuple of length {}, but got tuple of length {}", arity, n));
      return with_note(name);
    }
  }
  return items;
}

PyResult<std::vector<std::string>> to_str_list(PyObject* o, const char* name) {
  auto items = sequence_items(o);
  if (!items) return with_note(name);
  std::vector<std::string> out;
  out.reserve(items->size());
  for (const Ref& item : *items) {
    auto s = to_text(item.get(), name);
    if (!s) return raised();
    out.push_back(std::move(*s));
  }
  return out;
}

PyResult<std::vector<float>> to_f32_list(PyObject* o, const char* name) {
  auto items = sequence_items(o);
  if (!items) return with_note(name);
  std::vector<float> out;
  out.reserve(items->size());
  for (const Ref& item : *items) {
    auto f = to_f32(item.get(), name);
    if (!f) return raised();
    out.push_back(*f);
  }
  return out;
}

namespace {

// A C-contiguous two-dimensional buffer of float32 or float64 (a numpy
// matrix, say) is read in one pass; anything else goes item by item.
std::optional<std::vector<std::vector<float>>> matrix_from_buffer(PyObject* o) {
  if (!PyObject_CheckBuffer(o)) return std::nullopt;
  Py_buffer view;
  if (PyObject_GetBuffer(o, &view, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) < 0) {
    PyErr_Clear();
    return std::nullopt;
  }
  std::optional<std::vector<std::vector<float>>> out;
  const std::string_view fmt = view.format ? view.format : "B";
  const bool f32 = fmt == "f" || fmt == "<f" || fmt == "=f";
  const bool f64 = fmt == "d" || fmt == "<d" || fmt == "=d";
  if (view.ndim == 2 && (f32 || f64)) {
    const auto rows = static_cast<std::size_t>(view.shape[0]);
    const auto cols = static_cast<std::size_t>(view.shape[1]);
    out.emplace(rows);
    for (std::size_t r = 0; r < rows; ++r) {
      std::vector<float>& row = (*out)[r];
      if (f32) {
        const float* p = static_cast<const float*>(view.buf) + r * cols;
        row.assign(p, p + cols);
      } else {
        const double* p = static_cast<const double*>(view.buf) + r * cols;
        row.resize(cols);
        for (std::size_t c = 0; c < cols; ++c) row[c] = static_cast<float>(p[c]);
      }
    }
  }
  PyBuffer_Release(&view);
  return out;
}

}  // namespace

PyResult<std::vector<std::vector<float>>> to_f32_lists(PyObject* o, const char* name) {
  if (auto m = matrix_from_buffer(o)) return std::move(*m);
  auto items = sequence_items(o);
  if (!items) return with_note(name);
  std::vector<std::vector<float>> out;
  out.reserve(items->size());
  for (const Ref& item : *items) {
    auto v = to_f32_list(item.get(), name);
    if (!v) return raised();
    out.push_back(std::move(*v));
  }
  return out;
}

PyResult<PyObject*> to_instance(PyObject* o, PyTypeObject* type, const char* name) {
  if (!PyObject_TypeCheck(o, type)) {
    std::string_view full = type->tp_name;
    auto dot = full.rfind('.');
    if (dot != std::string_view::npos) full.remove_prefix(dot + 1);
    type_mismatch(o, std::string(full).c_str());
    return with_note(name);
  }
  return o;
}

std::string render_exception(PyObject* exc) {
  std::string out = "?";
  Ref qual = Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(exc)), "__qualname__"));
  if (qual && PyUnicode_Check(qual.get())) {
    const char* s = PyUnicode_AsUTF8(qual.get());
    if (s != nullptr) out = s;
  }
  PyErr_Clear();
  Ref text = Ref::steal(PyObject_Str(exc));
  const char* s = text ? PyUnicode_AsUTF8(text.get()) : nullptr;
  if (s == nullptr) {
    PyErr_Clear();
    return out + ": <exception str() failed>";
  }
  return out + ": " + s;
}

}  // namespace fenwix::py
