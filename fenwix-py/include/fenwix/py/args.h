// Argument matching and conversion, as every callable of the module does it.
//
// match_args fills one slot per parameter from the positional tuple and the
// keyword dict with the interpreter's own rules and texts (too many
// positional arguments, an unexpected keyword, a parameter given twice,
// missing required parameters). Every parameter is positional-or-keyword.
// Slots of omitted parameters are nullptr; the caller applies the default.
//
// The converters turn one argument into a native value. A failure keeps the
// type and text of its exception and gains the note "while processing
// '{name}'" (added with the exception's add_note). An argument whose default
// is not None refuses None like any value of the wrong type.
#pragma once

#include "fenwix/py/ref.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace fenwix::py {

struct Param {
  const char* name;
  bool required = false;
};

// `callable` is how messages name the callable: "info()", "VectorColSpec.__new__()".
struct Signature {
  const char* callable;
  std::span<const Param> params;
};

// out.size() must equal sig.params.size(); fills borrowed references.
PyResult<void> match_args(const Signature& sig, PyObject* args, PyObject* kwargs,
                          std::span<PyObject*> out);

// Adds the note "while processing '{name}'" to the pending exception and
// returns the error value.
std::unexpected<Raised> with_note(const char* name);

// ---- Converters: `o` is never nullptr (apply defaults first) ----
PyResult<std::string> to_text(PyObject* o, const char* name);
PyResult<std::int64_t> to_i64(PyObject* o, const char* name);
PyResult<std::uint64_t> to_u64(PyObject* o, const char* name);
PyResult<std::uint32_t> to_u32(PyObject* o, const char* name);
PyResult<std::uint8_t> to_u8(PyObject* o, const char* name);
PyResult<double> to_f64(PyObject* o, const char* name);
PyResult<float> to_f32(PyObject* o, const char* name);
PyResult<bool> to_bool(PyObject* o, const char* name);
// A dict (or subclass) whose keys and values are all str.
PyResult<std::map<std::string, std::string>> to_str_map(PyObject* o, const char* name);
// Any sequence but a str, item by item.
PyResult<std::vector<std::string>> to_str_list(PyObject* o, const char* name);
PyResult<std::vector<float>> to_f32_list(PyObject* o, const char* name);
PyResult<std::vector<std::vector<float>>> to_f32_lists(PyObject* o, const char* name);
// The items of any sequence but a str, as strong references (no note).
PyResult<std::vector<Ref>> sequence_items(PyObject* o);
// The items of any sequence but a str, each a tuple of exactly `arity`
// items (TypeError "expected tuple of length {}, but got tuple of length {}"),
// with the "while processing" note for `name` on any failure.
PyResult<std::vector<Ref>> tuple_items(PyObject* o, const char* name, Py_ssize_t arity);
// An instance of `type` (or a subclass); a borrowed reference.
PyResult<PyObject*> to_instance(PyObject* o, PyTypeObject* type, const char* name);

// Optional forms: nullptr (omitted) and None give nullopt.
template <class F>
auto to_optional(PyObject* o, const char* name, F&& convert)
    -> PyResult<std::optional<typename decltype(convert(o, name))::value_type>> {
  using T = typename decltype(convert(o, name))::value_type;
  if (o == nullptr || o == Py_None) return std::optional<T>{};
  auto v = convert(o, name);
  if (!v) return raised();
  return std::optional<T>{std::move(*v)};
}

// Required-with-default forms: nullptr (omitted) gives `fallback`.
template <class T, class F>
PyResult<T> or_default(PyObject* o, const char* name, T fallback, F&& convert) {
  if (o == nullptr) return fallback;
  return convert(o, name);
}

// The TypeError texts of the binding layer.
std::unexpected<Raised> type_mismatch(PyObject* o, const char* expected);
// "{type's __qualname__}: {str(exc)}" (": <exception str() failed>" when str
// fails) of an exception value; leaves no exception set.
std::string render_exception(PyObject* exc);
std::unexpected<Raised> str_as_list(PyObject* o);

}  // namespace fenwix::py
