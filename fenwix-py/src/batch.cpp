#include "fenwix/py/batch.h"

#include <cmath>
#include <optional>
#include <set>
#include <string_view>

#include <arrow/api.h>
#include <arrow/io/memory.h>
#include <arrow/ipc/writer.h>
#include <fmt/format.h>

#include "fenwix/catalog/schema_change.h"
#include "fenwix/py/args.h"
#include "fenwix/py/classes.h"
#include "fenwix/py/module.h"

namespace fenwix::py {
namespace {

enum class Kind { Timestamp, Bool, Float, Int, Utf8 };

const char* kind_name(Kind k) {
  switch (k) {
    case Kind::Timestamp: return "TimestampNs";
    case Kind::Bool: return "bool";
    case Kind::Float: return "float";
    case Kind::Int: return "int";
    case Kind::Utf8: return "str";
  }
  return "?";
}

bool is_numpy_bool(PyObject* o) {
  std::string_view tn = Py_TYPE(o)->tp_name;
  return tn == "numpy.bool_" || tn == "numpy.bool";
}

bool numpy_type(PyObject* o, std::string_view prefix) {
  return std::string_view(Py_TYPE(o)->tp_name).starts_with(prefix);
}

// datetime.datetime (and its subclasses, such as pandas' Timestamp).
PyResult<bool> is_datetime(PyObject* o) {
  static PyObject* cls = nullptr;
  if (cls == nullptr) {
    Ref mod = Ref::steal(PyImport_ImportModule("datetime"));
    if (!mod) return raised();
    cls = PyObject_GetAttrString(mod.get(), "datetime");  // kept for the process
    if (cls == nullptr) return raised();
  }
  const int r = PyObject_IsInstance(o, cls);
  if (r < 0) return raised();
  return r == 1;
}

PyResult<Kind> kind_of(PyObject* o, PyTypeObject* ts_type) {
  if (PyObject_TypeCheck(o, ts_type) || numpy_type(o, "numpy.datetime64")) return Kind::Timestamp;
  if (PyBool_Check(o) || is_numpy_bool(o)) return Kind::Bool;
  if (PyFloat_Check(o) || numpy_type(o, "numpy.float")) return Kind::Float;
  if (PyType_HasFeature(Py_TYPE(o), Py_TPFLAGS_LONG_SUBCLASS) ||
      (numpy_type(o, "numpy.") && PyIndex_Check(o)))
    return Kind::Int;
  auto dt = is_datetime(o);
  if (!dt) return raised();
  if (*dt) return Kind::Timestamp;
  return Kind::Utf8;
}

// A numpy datetime64 or an aware datetime as nanoseconds since the epoch
// (UTC); none for NaT.
PyResult<std::optional<std::int64_t>> timestamp_ns_of(const std::string& col, std::size_t pos, PyObject* o) {
  if (numpy_type(o, "numpy.datetime64")) {
    // NaT is the one value unequal to itself (compared without the
    // identity shortcut of RichCompareBool).
    Ref ne = Ref::steal(PyObject_RichCompare(o, o, Py_NE));
    if (!ne) return raised();
    const int nat = PyObject_IsTrue(ne.get());
    if (nat < 0) return raised();
    if (nat == 1) return std::optional<std::int64_t>();
    Ref ns = Ref::steal(PyObject_CallMethod(o, "astype", "s", "datetime64[ns]"));
    if (!ns) return raised();
    Ref n = Ref::steal(PyNumber_Long(ns.get()));
    if (!n) return raised();
    const long long v = PyLong_AsLongLong(n.get());
    if (v == -1 && PyErr_Occurred()) return raised();
    return std::optional<std::int64_t>(v);
  }
  Ref offset = Ref::steal(PyObject_CallMethod(o, "utcoffset", nullptr));
  if (!offset) return raised();
  if (offset.get() == Py_None)
    return raise(PyExc_TypeError,
                 fmt::format("extra_columns['{}'][{}]: a datetime without a time zone names no "
                             "instant; give an aware datetime or a TimestampNs",
                             col, pos));
  // Whole microseconds from the timedelta to the epoch: exact, unlike a
  // float of seconds.
  static PyObject* epoch = nullptr;
  if (epoch == nullptr) {
    Ref mod = Ref::steal(PyImport_ImportModule("datetime"));
    if (!mod) return raised();
    Ref tz = Ref::steal(PyObject_GetAttrString(mod.get(), "timezone"));
    Ref utc = tz ? Ref::steal(PyObject_GetAttrString(tz.get(), "utc")) : Ref();
    Ref cls = Ref::steal(PyObject_GetAttrString(mod.get(), "datetime"));
    if (!utc || !cls) return raised();
    epoch = PyObject_CallFunction(cls.get(), "iiiiiiiO", 1970, 1, 1, 0, 0, 0, 0, utc.get());
    if (epoch == nullptr) return raised();
  }
  Ref delta = Ref::steal(PyNumber_Subtract(o, epoch));
  if (!delta) return raised();
  long long parts[3] = {0, 0, 0};
  const char* names[3] = {"days", "seconds", "microseconds"};
  for (int i = 0; i < 3; ++i) {
    Ref v = Ref::steal(PyObject_GetAttrString(delta.get(), names[i]));
    if (!v) return raised();
    parts[i] = PyLong_AsLongLong(v.get());
    if (parts[i] == -1 && PyErr_Occurred()) return raised();
  }
  long long ns = 0;
  if (__builtin_mul_overflow(parts[0], 86400LL, &ns) || __builtin_add_overflow(ns, parts[1], &ns) ||
      __builtin_mul_overflow(ns, 1000000LL, &ns) || __builtin_add_overflow(ns, parts[2], &ns) ||
      __builtin_mul_overflow(ns, 1000LL, &ns))
    return raise(PyExc_OverflowError,
                 fmt::format("extra_columns['{}'][{}]: datetime is outside the nanosecond range", col, pos));
  return std::optional<std::int64_t>(ns);
}

std::unexpected<Raised> wrong_kind(const std::string& col, std::size_t pos, Kind want, PyObject* o) {
  PyErr_Clear();
  return raise(PyExc_TypeError,
               fmt::format("extra_columns['{}'][{}]: expected {}, got '{}'", col, pos,
                           kind_name(want), type_name(o)));
}

std::unexpected<Raised> arrow_failure(const arrow::Status& s) { return raise(PyExc_ValueError, s.ToString()); }

PyResult<std::shared_ptr<arrow::Array>> convert_column(const std::string& col, const std::vector<Ref>& items,
                                                       PyTypeObject* ts_type, Kind& kind_out) {
  Kind kind = Kind::Utf8;
  for (const Ref& item : items) {
    if (item.get() != Py_None) {
      auto k = kind_of(item.get(), ts_type);
      if (!k) return raised();
      kind = *k;
      break;
    }
  }
  kind_out = kind;
  std::shared_ptr<arrow::Array> out;
  auto finish = [&](arrow::ArrayBuilder& b) -> PyResult<std::shared_ptr<arrow::Array>> {
    auto st = b.Finish(&out);
    if (!st.ok()) return arrow_failure(st);
    return out;
  };
  switch (kind) {
    case Kind::Timestamp: {
      arrow::TimestampBuilder b(arrow::timestamp(arrow::TimeUnit::NANO, "UTC"), arrow::default_memory_pool());
      for (std::size_t i = 0; i < items.size(); ++i) {
        PyObject* o = items[i].get();
        arrow::Status st;
        if (o == Py_None) {
          st = b.AppendNull();
        } else if (PyObject_TypeCheck(o, ts_type)) {
          st = b.Append(reinterpret_cast<TimestampNsObject*>(o)->ns);
        } else {
          auto k = kind_of(o, ts_type);
          if (!k) return raised();
          if (*k != Kind::Timestamp) return wrong_kind(col, i, kind, o);
          auto ns = timestamp_ns_of(col, i, o);
          if (!ns) return raised();
          st = *ns ? b.Append(**ns) : b.AppendNull();
        }
        if (!st.ok()) return arrow_failure(st);
      }
      return finish(b);
    }
    case Kind::Bool: {
      arrow::BooleanBuilder b;
      for (std::size_t i = 0; i < items.size(); ++i) {
        PyObject* o = items[i].get();
        arrow::Status st;
        if (o == Py_None) {
          st = b.AppendNull();
        } else if (PyBool_Check(o)) {
          st = b.Append(o == Py_True);
        } else if (is_numpy_bool(o)) {
          int t = PyObject_IsTrue(o);
          if (t < 0) return raised();
          st = b.Append(t == 1);
        } else {
          return wrong_kind(col, i, kind, o);
        }
        if (!st.ok()) return arrow_failure(st);
      }
      return finish(b);
    }
    case Kind::Float: {
      // Kept as doubles: a double column of the table stores them whole, and
      // the writer narrows a new column to float (TableWriter::conform).
      arrow::DoubleBuilder b;
      for (std::size_t i = 0; i < items.size(); ++i) {
        PyObject* o = items[i].get();
        arrow::Status st;
        if (o == Py_None) {
          st = b.AppendNull();
        } else {
          if (PyBool_Check(o) || is_numpy_bool(o) || PyUnicode_Check(o)) return wrong_kind(col, i, kind, o);
          double v = PyFloat_AsDouble(o);
          if (v == -1.0 && PyErr_Occurred()) {
            if (!PyErr_ExceptionMatches(PyExc_TypeError)) return raised();
            return wrong_kind(col, i, kind, o);
          }
          st = b.Append(v);
        }
        if (!st.ok()) return arrow_failure(st);
      }
      return finish(b);
    }
    case Kind::Int: {
      arrow::Int64Builder b;
      for (std::size_t i = 0; i < items.size(); ++i) {
        PyObject* o = items[i].get();
        arrow::Status st;
        if (o == Py_None) {
          st = b.AppendNull();
        } else {
          if (PyBool_Check(o) || is_numpy_bool(o) || !PyIndex_Check(o)) return wrong_kind(col, i, kind, o);
          Ref index = Ref::steal(PyNumber_Index(o));
          if (!index) return raised();
          int overflow = 0;
          long long v = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
          if (v == -1 && PyErr_Occurred()) return raised();
          if (overflow != 0) {
            return raise(PyExc_OverflowError,
                         fmt::format("extra_columns['{}'][{}]: int does not fit in 64 bits", col, i));
          }
          st = b.Append(v);
        }
        if (!st.ok()) return arrow_failure(st);
      }
      return finish(b);
    }
    case Kind::Utf8: {
      arrow::StringBuilder b;
      for (std::size_t i = 0; i < items.size(); ++i) {
        PyObject* o = items[i].get();
        arrow::Status st;
        if (o == Py_None) {
          st = b.AppendNull();
        } else if (PyUnicode_Check(o)) {
          Py_ssize_t n = 0;
          const char* s = PyUnicode_AsUTF8AndSize(o, &n);
          if (s == nullptr) return raised();
          st = b.Append(s, static_cast<std::int64_t>(n));
        } else {
          return wrong_kind(col, i, kind, o);
        }
        if (!st.ok()) return arrow_failure(st);
      }
      return finish(b);
    }
  }
  FX_PANIC("unhandled column kind");
}

}  // namespace

PyResult<std::shared_ptr<arrow::RecordBatch>> build_batch_with_extra(
    const std::vector<std::string>& texts, PyObject* extra_columns) {
  arrow::StringBuilder tb;
  for (const std::string& t : texts) {
    auto st = tb.Append(t);
    if (!st.ok()) return arrow_failure(st);
  }
  std::shared_ptr<arrow::Array> text_array;
  if (auto st = tb.Finish(&text_array); !st.ok()) return arrow_failure(st);
  arrow::FieldVector fields{arrow::field("text", arrow::utf8(), false)};
  arrow::ArrayVector columns{text_array};

  if (extra_columns != nullptr) {
    PyTypeObject* ts_type = timestamp_ns_type();
    if (ts_type == nullptr) return raised();
    // The entries are taken first; conversion may run Python code (__index__,
    // __float__), so the dict is checked again once every column is read.
    const Py_ssize_t size = PyDict_Size(extra_columns);
    std::vector<std::pair<Ref, Ref>> entries;
    Py_ssize_t pos = 0;
    PyObject *key = nullptr, *value = nullptr;
    while (PyDict_Next(extra_columns, &pos, &key, &value)) {
      entries.emplace_back(Ref::borrow(key), Ref::borrow(value));
    }
    std::set<std::string> names{"text"};
    for (auto& [k, v] : entries) {
      auto name = to_text(k.get(), "extra_columns");
      if (!name) return raised();
      if (auto bad = catalog::validate_column_name(*name); !bad)
        return raise(PyExc_ValueError, fmt::format("extra_columns: {}", bad.error().message()));
      if (*name == "text") {
        return raise(PyExc_ValueError,
                     "extra_columns: the column name 'text' is reserved for the row texts");
      }
      if (!names.insert(*name).second) {
        return raise(PyExc_ValueError, fmt::format("extra_columns: duplicate column name '{}'", *name));
      }
      auto items = sequence_items(v.get());
      if (!items) return with_note("extra_columns");
      // A pyarrow array (or column) gives pyarrow scalars: their Python values.
      for (Ref& item : *items) {
        if (!numpy_type(item.get(), "pyarrow.")) continue;
        Ref value = Ref::steal(PyObject_CallMethod(item.get(), "as_py", nullptr));
        if (!value) return raised();
        item = std::move(value);
      }
      Kind kind = Kind::Utf8;
      auto array = convert_column(*name, *items, ts_type, kind);
      if (!array) return raised();
      if (static_cast<std::size_t>((*array)->length()) != texts.size()) {
        return raise(PyExc_ValueError,
                     "Invalid argument error: all columns in a record batch must have the same length");
      }
      fields.push_back(arrow::field(*name, (*array)->type(), true));
      columns.push_back(std::move(*array));
    }
    if (PyDict_Size(extra_columns) != size) {
      return raise(PyExc_RuntimeError, "dictionary changed size during iteration");
    }
    for (auto& [k, v] : entries) {
      int has = PyDict_Contains(extra_columns, k.get());
      if (has < 0) return raised();
      if (has == 0) return raise(PyExc_RuntimeError, "dictionary keys changed during iteration");
    }
  }
  return arrow::RecordBatch::Make(arrow::schema(std::move(fields)), static_cast<std::int64_t>(texts.size()),
                                  std::move(columns));
}

arrow::Result<std::shared_ptr<arrow::Buffer>> ipc_file_bytes(const arrow::RecordBatch& batch) {
  ARROW_ASSIGN_OR_RAISE(auto sink, arrow::io::BufferOutputStream::Create());
  ARROW_ASSIGN_OR_RAISE(auto writer, arrow::ipc::MakeFileWriter(sink, batch.schema()));
  ARROW_RETURN_NOT_OK(writer->WriteRecordBatch(batch));
  ARROW_RETURN_NOT_OK(writer->Close());
  return sink->Finish();
}

}  // namespace fenwix::py
