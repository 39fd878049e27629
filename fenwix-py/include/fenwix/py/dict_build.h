// Result dicts: one small setter per kind of value. Each fails only when
// PyDict_SetItem fails, leaving that error set.
#pragma once

#include "fenwix/py/ref.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fenwix::py {

PyResult<void> set_text(PyObject* dict, const char* key, std::string_view value);
PyResult<void> set_count(PyObject* dict, const char* key, std::uint64_t value);
PyResult<void> set_text_list(PyObject* dict, const char* key, const std::vector<std::string>& values);
PyResult<void> set_opt_i64(PyObject* dict, const char* key, std::optional<std::int64_t> value);

}  // namespace fenwix::py
