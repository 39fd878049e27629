// The parts of the binding layer no module function reaches yet, run in an
// embedded interpreter: the panic exception, the blocking wait's release of
// the interpreter lock and its refusal to nest, batch conversion and the
// `columns` conversion of multi-column writes. Each case is Python code that
// calls small test functions made here from the layer's own pieces.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include <arrow/api.h>

#include "fenwix/py/args.h"
#include "fenwix/py/batch.h"
#include "fenwix/py/classes.h"
#include "fenwix/py/guard.h"
#include "fenwix/py/module.h"

namespace fenwix::py {
namespace {

PyObject* init_module() { return module_definition(); }

PyObject* panics(PyObject*, PyObject*) {
  return guarded_object([]() -> PyObject* { FX_PANIC("invariant broken: {}", 42); });
}

PyObject* throws_bad_alloc(PyObject*, PyObject*) {
  return guarded_object([]() -> PyObject* { throw std::bad_alloc(); });
}

// Waits 300 ms with the interpreter lock released.
PyObject* waits(PyObject*, PyObject*) {
  return guarded_object([]() -> PyObject* {
    bool held_inside = true;
    block_on([&] {
      held_inside = holds_gil();
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    });
    if (held_inside) return raise(PyExc_AssertionError, "lock record says held during the wait"), nullptr;
    if (!holds_gil()) return raise(PyExc_AssertionError, "lock record not restored"), nullptr;
    return Py_NewRef(Py_None);
  });
}

// A wait whose operation calls back into Python, which calls waits() again.
// From another thread (as a callback on a worker would be): the scope takes
// the lock itself.
PyObject* calls_from_thread(PyObject*, PyObject* callback) {
  return guarded_object([&]() -> PyObject* {
    PyObject* result = nullptr;
    block_on([&] {
      std::thread t([&] {
        GilScope gil;
        result = PyObject_CallNoArgs(callback);
        if (result == nullptr) PyErr_Clear();
      });
      t.join();
    });
    if (result == nullptr) return raise(PyExc_AssertionError, "callback failed"), nullptr;
    return result;
  });
}

PyObject* nests(PyObject*, PyObject* callback) {
  return guarded_object([&]() -> PyObject* {
    PyObject* result = nullptr;
    block_on([&] {
      GilScope gil;
      if (!holds_gil()) FX_PANIC("GilScope did not record the lock");
      result = PyObject_CallNoArgs(callback);
    });
    return result;
  });
}

constexpr Param kBuildParams[] = {{"texts", true}, {"extra_columns"}};
constexpr Signature kBuildSig{"build()", kBuildParams};

// build(texts, extra_columns=None) -> [(name, type, nullable, values as text)]
PyObject* build(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded_object([&]() -> PyObject* {
    PyObject* a[2];
    if (!match_args(kBuildSig, args, kwargs, a)) return nullptr;
    auto texts = to_str_list(a[0], "texts");
    if (!texts) return nullptr;
    PyObject* extra = a[1] == Py_None ? nullptr : a[1];
    auto batch = build_batch_with_extra(*texts, extra);
    if (!batch) return nullptr;
    Ref out = Ref::steal(PyList_New(0));
    for (int i = 0; i < (*batch)->num_columns(); ++i) {
      const auto& f = (*batch)->schema()->field(i);
      std::string values;
      auto col = (*batch)->column(i);
      for (std::int64_t r = 0; r < col->length(); ++r) {
        auto scalar = col->GetScalar(r).ValueOrDie();
        if (r > 0) values.push_back(',');
        values.append(scalar->is_valid ? scalar->ToString() : "null");
      }
      Ref t = Ref::steal(Py_BuildValue("(ssOs)", f->name().c_str(), f->type()->ToString().c_str(),
                                       f->nullable() ? Py_True : Py_False, values.c_str()));
      PyList_Append(out.get(), t.get());
    }
    return out.release();
  });
}

constexpr Param kColsParams[] = {{"columns", true}};
constexpr Signature kColsSig{"cols()", kColsParams};

// cols(columns) -> [(column, metric, precision, modality, vectors)] through
// the conversion and to_policy.
PyObject* cols(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded_object([&]() -> PyObject* {
    PyObject* a[1];
    if (!match_args(kColsSig, args, kwargs, a)) return nullptr;
    auto columns = to_spec_columns(a[0], "columns");
    if (!columns) return nullptr;
    Ref out = Ref::steal(PyList_New(0));
    for (auto& c : *columns) {
      auto policy = vector_col_spec_to_policy(reinterpret_cast<VectorColSpecObject*>(c.spec.get()));
      if (!policy) return nullptr;
      Ref t = Ref::steal(Py_BuildValue("(siiin)", policy->column_name.c_str(), static_cast<int>(policy->metric),
                                       static_cast<int>(policy->precision),
                                       policy->modality ? static_cast<int>(*policy->modality) : -1,
                                       static_cast<Py_ssize_t>(c.vectors.size())));
      PyList_Append(out.get(), t.get());
    }
    return out.release();
  });
}

PyMethodDef kDefs[] = {
    {"panics", panics, METH_NOARGS, nullptr},
    {"throws_bad_alloc", throws_bad_alloc, METH_NOARGS, nullptr},
    {"waits", waits, METH_NOARGS, nullptr},
    {"nests", nests, METH_O, nullptr},
    {"calls_from_thread", calls_from_thread, METH_O, nullptr},
    {"build", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&build)), METH_VARARGS | METH_KEYWORDS,
     nullptr},
    {"cols", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&cols)), METH_VARARGS | METH_KEYWORDS,
     nullptr},
};

class Interpreter : public ::testing::Environment {
 public:
  void SetUp() override {
    PyImport_AppendInittab("_fenwix", init_module);
    Py_InitializeEx(0);
    globals_ = PyDict_New();
    PyDict_SetItemString(globals_, "__builtins__", PyEval_GetBuiltins());
    for (PyMethodDef& d : kDefs) {
      PyObject* f = PyCFunction_New(&d, nullptr);
      PyDict_SetItemString(globals_, d.ml_name, f);
      Py_DECREF(f);
    }
  }
  static PyObject* globals_;
};
PyObject* Interpreter::globals_ = nullptr;

// Runs `code`; on an exception returns its traceback text.
std::string run(const std::string& code) {
  PyObject* r = PyRun_String(code.c_str(), Py_file_input, Interpreter::globals_, Interpreter::globals_);
  if (r != nullptr) {
    Py_DECREF(r);
    return "";
  }
  PyObject *t, *v, *tb;
  PyErr_Fetch(&t, &v, &tb);
  PyErr_NormalizeException(&t, &v, &tb);
  PyObject* s = PyObject_Str(v);
  std::string text = std::string(Py_TYPE(v)->tp_name) + ": " + (s ? PyUnicode_AsUTF8(s) : "?");
  Py_XDECREF(s);
  Py_XDECREF(t);
  Py_XDECREF(v);
  Py_XDECREF(tb);
  return text;
}

TEST(Binding, PanicExceptionIsBaseExceptionButNotException) {
  EXPECT_EQ(run(R"py(
caught = None
try:
    try:
        panics()
    except Exception:
        caught = "Exception"
except BaseException as e:
    caught = e
assert caught != "Exception"
assert isinstance(caught, BaseException) and not isinstance(caught, Exception)
assert type(caught).__name__ == "InternalPanic", type(caught)
assert str(caught).startswith("invariant broken: 42"), str(caught)
try:
    throws_bad_alloc()
except BaseException as e:
    assert type(e) is type(caught) and str(e) == "out of memory"
import _fenwix
assert "InternalPanic" not in _fenwix.__all__
)py"),
            "");
}

TEST(Binding, BlockingWaitReleasesTheInterpreterLock) {
  // A Python thread counts while the main thread waits 300 ms inside the
  // module; with the lock held it could not run at all.
  EXPECT_EQ(run(R"py(
import threading, time
ticks = 0
stop = False
def count():
    global ticks
    while not stop:
        ticks += 1
        time.sleep(0.001)
t = threading.Thread(target=count)
t.start()
time.sleep(0.05)
before = ticks
waits()
during = ticks - before
stop = True
t.join()
assert during >= 20, during
)py"),
            "");
}

TEST(Binding, ANestedWaitPanics) {
  EXPECT_EQ(run(R"py(
def inner():
    waits()
try:
    nests(inner)
    raise AssertionError("no panic")
except BaseException as e:
    assert type(e).__name__ == "InternalPanic", repr(e)
    assert "another Fenwix call" in str(e), str(e)
waits()  # nothing is left behind
assert calls_from_thread(lambda: 41 + 1) == 42
)py"),
            "");
}

TEST(Binding, BatchConversionTypesAndNulls) {
  EXPECT_EQ(run(R"py(
from _fenwix import TimestampNs
assert build(["a", "b"]) == [("text", "string", False, "a,b")]
assert build(["a"], {}) == [("text", "string", False, "a")]
got = build(["a", "b"], {"n": [1, None], "x": [2.5, 1], "f": [True, False], "s": [None, "z"],
                         "t": [TimestampNs(5), None], "big": [1e39, -1e39], "none": [None, None]})
assert got[1:] == [
    ("n", "int64", True, "1,null"),
    ("x", "double", True, "2.5,1"),
    ("f", "bool", True, "true,false"),
    ("s", "string", True, "null,z"),
    ("t", "timestamp[ns, tz=UTC]", True, "1970-01-01 00:00:00.000000005Z,null"),
    ("big", "double", True, "1e+39,-1e+39"),
    ("none", "string", True, "null,null"),
], got
assert build([], {"e": []}) == [("text", "string", False, ""), ("e", "string", True, "")]
)py"),
            "");
}

TEST(Binding, BatchConversionRefusals) {
  EXPECT_EQ(run(R"py(
from _fenwix import TimestampNs
cases = [
    ({"n": [1, 2.5]}, TypeError, "extra_columns['n'][1]: expected int, got 'float'"),
    ({"x": [2.5, "1"]}, TypeError, "extra_columns['x'][1]: expected float, got 'str'"),
    ({"x": [2.5, True]}, TypeError, "extra_columns['x'][1]: expected float, got 'bool'"),
    ({"f": [True, 1]}, TypeError, "extra_columns['f'][1]: expected bool, got 'int'"),
    ({"s": ["a", 1]}, TypeError, "extra_columns['s'][1]: expected str, got 'int'"),
    ({"n": [1, "a"]}, TypeError, "extra_columns['n'][1]: expected int, got 'str'"),
    ({"t": [TimestampNs(5), 7]}, TypeError, "extra_columns['t'][1]: expected TimestampNs, got 'int'"),
    ({"l": [[1], [2]]}, TypeError, "extra_columns['l'][0]: expected str, got 'list'"),
    ({"n": [1, 2**64]}, OverflowError, "extra_columns['n'][1]: int does not fit in 64 bits"),
    ({"text": ["x", "y"]}, ValueError, "extra_columns: the column name 'text' is reserved for the row texts"),
    ({"e": []}, ValueError, "Invalid argument error: all columns in a record batch must have the same length"),
    ({"e": [1]}, ValueError, "Invalid argument error: all columns in a record batch must have the same length"),
    ({1: [1, 2]}, TypeError, "'int' object is not an instance of 'str'"),
    ({"s": "ab"}, TypeError, None),
    ({"s": 5}, TypeError, "'int' object is not an instance of 'Sequence'"),
]
for extra, exc, text in cases:
    try:
        build(["a", "b"], extra)
        raise AssertionError(f"no error for {extra}")
    except exc as e:
        if text is not None:
            assert str(e) == text, (extra, str(e))

class Sneaky:
    def __init__(self, d): self.d = d
    def __index__(self):
        self.d["added"] = [1, 2]
        return 3
d = {"n": [1, None]}
d["n"][1] = Sneaky(d)
try:
    build(["a", "b"], d)
    raise AssertionError("no error")
except RuntimeError as e:
    assert str(e) == "dictionary changed size during iteration", str(e)
)py"),
            "");
}

TEST(Binding, SpecColumnsConversion) {
  EXPECT_EQ(run(R"py(
from _fenwix import VectorColSpec
a = VectorColSpec("a", 2, metric="dot_product", precision="f16", modality="Text")
b = VectorColSpec("b", 2, precision="i8", modality="image")
assert cols([(a, [[1, 2]]), (b, ((3.5, 4),)), (a, [])]) == [("a", 2, 1, -1, 1), ("b", 0, 2, 1, 1), ("a", 2, 1, -1, 0)]
assert cols([]) == []
cases = [
    ("ab", TypeError, None),
    ([(a, [[1]], 3)], ValueError, "expected tuple of length 2, but got tuple of length 3"),
    ([[a, [[1]]]], TypeError, "'list' object is not an instance of 'tuple'"),
    ([("a", [[1]])], TypeError, "'str' object is not an instance of 'VectorColSpec'"),
    ([(a, [["x"]])], TypeError, None),
    ([(a, "xy")], TypeError, None),
]
for arg, exc, text in cases:
    try:
        cols(arg)
        raise AssertionError(f"no error for {arg!r}")
    except exc as e:
        if text is not None:
            assert str(e) == text, str(e)
        assert e.__notes__ == ["while processing 'columns'"], e.__notes__
for spec, text in [(VectorColSpec("c", 2, metric="Cosine"),
                    "unknown metric 'Cosine' — use cosine, euclidean, dot_product, or normalized_cosine"),
                   (VectorColSpec("c", 2, hnsw_m=1), "hnsw_m must be at least 2 (got 1)"),
                   (VectorColSpec("c", 2, hnsw_ef_construction=0), "hnsw_ef_construction must be at least 1 (got 0)")]:
    try:
        cols([(spec, [[1, 2]])])
        raise AssertionError("no error")
    except ValueError as e:
        assert str(e) == text, str(e)
)py"),
            "");
}

}  // namespace
}  // namespace fenwix::py

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new fenwix::py::Interpreter());
  return RUN_ALL_TESTS();
}
