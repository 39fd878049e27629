// VectorColSpec: one vector column of a multi-column write. The texts are
// stored as given and interpreted only when a write turns the column
// description into a storage policy.
#include <new>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "fenwix/core/spellings.h"
#include "fenwix/py/args.h"
#include "fenwix/py/classes.h"
#include "fenwix/py/module.h"
#include "fenwix/py/policy_args.h"

namespace fenwix::py {
namespace {

constexpr Param kParams[] = {
    {"column", true}, {"dim", true},  {"metric"}, {"modality"}, {"precision"}, {"pre_normalize"},
    {"hnsw_m"},       {"hnsw_ef_construction"},
};
constexpr Signature kSig{"VectorColSpec.__new__()", kParams};

VectorColSpecObject* as_spec(PyObject* self) { return reinterpret_cast<VectorColSpecObject*>(self); }

PyResult<std::optional<std::uint32_t>> opt_u32(PyObject* o, const char* name) {
  return to_optional(o, name, to_u32);
}
PyResult<std::optional<std::string>> opt_text(PyObject* o, const char* name) {
  return to_optional(o, name, to_text);
}

PyObject* spec_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded_object([&]() -> PyObject* {
    PyObject* a[8];
    if (!match_args(kSig, args, kwargs, a)) return nullptr;
    VectorColSpecFields f;
    auto column = to_text(a[0], "column");
    if (!column) return nullptr;
    f.column = std::move(*column);
    auto dim = to_u32(a[1], "dim");
    if (!dim) return nullptr;
    f.dim = *dim;
    auto metric = or_default(a[2], "metric", std::string("cosine"), to_text);
    if (!metric) return nullptr;
    f.metric = std::move(*metric);
    auto modality = opt_text(a[3], "modality");
    if (!modality) return nullptr;
    f.modality = std::move(*modality);
    auto precision = or_default(a[4], "precision", std::string("f16"), to_text);
    if (!precision) return nullptr;
    f.precision = std::move(*precision);
    auto pre = or_default(a[5], "pre_normalize", false, to_bool);
    if (!pre) return nullptr;
    f.pre_normalize = *pre;
    auto m = opt_u32(a[6], "hnsw_m");
    if (!m) return nullptr;
    f.hnsw_m = *m;
    auto ef = opt_u32(a[7], "hnsw_ef_construction");
    if (!ef) return nullptr;
    f.hnsw_ef_construction = *ef;

    PyObject* self = type->tp_alloc(type, 0);
    if (self == nullptr) return nullptr;
    new (&as_spec(self)->borrow) BorrowFlag();
    new (&as_spec(self)->fields) VectorColSpecFields(std::move(f));
    return self;
  });
}

void spec_dealloc(PyObject* self) {
  guarded<int>(0, [&] {
    as_spec(self)->fields.~VectorColSpecFields();
    PyTypeObject* type = Py_TYPE(self);
    type->tp_free(self);
    Py_DECREF(type);
    return 0;
  });
}

// One getter and one setter per field, from a member pointer and the
// field's conversion.
template <auto Member>
PyObject* to_python(const VectorColSpecFields& f) {
  const auto& v = f.*Member;
  using T = std::decay_t<decltype(v)>;
  if constexpr (std::is_same_v<T, std::string>) {
    return new_str(v).release();
  } else if constexpr (std::is_same_v<T, std::uint32_t>) {
    return new_uint(v).release();
  } else if constexpr (std::is_same_v<T, bool>) {
    return Py_NewRef(v ? Py_True : Py_False);
  } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
    return v ? new_str(*v).release() : Py_NewRef(Py_None);
  } else {
    return v ? new_uint(*v).release() : Py_NewRef(Py_None);
  }
}

template <auto Member>
PyResult<void> from_python(VectorColSpecFields& f, PyObject* value, const char* name) {
  using T = std::decay_t<decltype(f.*Member)>;
  PyResult<T> v = [&]() -> PyResult<T> {
    if constexpr (std::is_same_v<T, std::string>) {
      return to_text(value, name);
    } else if constexpr (std::is_same_v<T, std::uint32_t>) {
      return to_u32(value, name);
    } else if constexpr (std::is_same_v<T, bool>) {
      return to_bool(value, name);
    } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
      return opt_text(value, name);
    } else {
      return opt_u32(value, name);
    }
  }();
  if (!v) return raised();
  f.*Member = std::move(*v);
  return {};
}

template <auto Member>
PyObject* getter(PyObject* self, void*) {
  return guarded_object([&]() -> PyObject* {
    auto b = SharedBorrow::take(as_spec(self)->borrow);
    if (!b) return nullptr;
    return to_python<Member>(as_spec(self)->fields);
  });
}

template <auto Member>
int setter(PyObject* self, PyObject* value, void* closure) {
  return guarded<int>(-1, [&]() -> int {
    if (value == nullptr) {
      raise(PyExc_AttributeError, "property has no deleter");
      return -1;
    }
    auto b = ExclusiveBorrow::take(as_spec(self)->borrow);
    if (!b) return -1;
    const char* name = static_cast<const char*>(closure);
    // Converted into a copy first, so a failed write leaves the field as it was.
    VectorColSpecFields copy = as_spec(self)->fields;
    if (!from_python<Member>(copy, value, name)) return -1;
    as_spec(self)->fields = std::move(copy);
    return 0;
  });
}

#define FX_SPEC_FIELD(field)                                                                   \
  {#field, getter<&VectorColSpecFields::field>, setter<&VectorColSpecFields::field>, nullptr, \
   const_cast<char*>(#field)}

PyGetSetDef kGetSet[] = {
    FX_SPEC_FIELD(column),
    FX_SPEC_FIELD(dim),
    FX_SPEC_FIELD(metric),
    FX_SPEC_FIELD(modality),
    FX_SPEC_FIELD(precision),
    FX_SPEC_FIELD(pre_normalize),
    FX_SPEC_FIELD(hnsw_m),
    FX_SPEC_FIELD(hnsw_ef_construction),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

constexpr const char kDoc[] =
    "VectorColSpec(column, dim, metric=\"cosine\", modality=None, precision=\"f16\", pre_normalize=False, hnsw_m=None, hnsw_ef_construction=None)\n"
    "--\n"
    "\n"
    "Specification for one vector column in a multimodal write or search.\n"
    "\n"
    "Used by TableWriter.write_batch_multi and write_batch_multi_deferred as\n"
    "(VectorColSpec, vectors) pairs. The eight attributes can be read and set; the\n"
    "texts are checked when a write uses the specification (an unknown metric or\n"
    "precision raises ValueError there).\n"
    "\n"
    "Args:\n"
    "    column: str, name of the vector column.\n"
    "    dim: int, dimension of the column's vectors.\n"
    "    metric: str, distance metric: \"cosine\" (default), \"euclidean\", \"dot_product\",\n"
    "        \"normalized_cosine\".\n"
    "    modality: str | None, optional tag: \"text\", \"image\", \"audio\", \"video\" (default\n"
    "        None: no tag).\n"
    "    precision: str, storage precision: \"f16\" (default), \"f32\", \"i8\".\n"
    "    pre_normalize: bool, normalize this column's vectors to unit L2 at write time\n"
    "        (with the cosine metric, the index holds unit-length copies); default False.\n"
    "    hnsw_m: int | None, HNSW M for this column's index (None = table/lib default,\n"
    "        16); at least 2.\n"
    "    hnsw_ef_construction: int | None, HNSW ef_construction for this column's index\n"
    "        (None: 150); at least 1.";

PyType_Slot kSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(&spec_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&spec_dealloc)},
    {Py_tp_getset, kGetSet},
    {Py_tp_doc, const_cast<char*>(kDoc)},
    {0, nullptr},
};

PyType_Spec kSpec = {"builtins.VectorColSpec", sizeof(VectorColSpecObject), 0, Py_TPFLAGS_DEFAULT,
                     kSlots};

PyTypeObject* g_type = nullptr;

}  // namespace

PyTypeObject* vector_col_spec_type() { return type_once(g_type, kSpec); }

PyResult<core::VectorStoragePolicy> vector_col_spec_to_policy(VectorColSpecObject* spec) {
  auto b = SharedBorrow::take(spec->borrow);
  if (!b) return raised();
  const VectorColSpecFields& f = spec->fields;
  auto metric = parse_metric(f.metric);
  if (!metric) return raised();
  if (!check_hnsw_params(f.hnsw_m, f.hnsw_ef_construction)) return raised();
  auto precision = parse_precision(f.precision);
  if (!precision) return raised();
  core::VectorStoragePolicy p = core::VectorStoragePolicy::new_(f.column, f.dim, *metric);
  p.precision = *precision;
  if (f.modality) p.modality = core::modality_from_text(*f.modality);
  p.pre_normalize = f.pre_normalize;
  p.hnsw_m = f.hnsw_m;
  p.hnsw_ef_construction = f.hnsw_ef_construction;
  return p;
}

PyResult<std::vector<SpecColumn>> to_spec_columns(PyObject* o, const char* name) {
  auto items = sequence_items(o);
  if (!items) return with_note(name);
  std::vector<SpecColumn> out;
  out.reserve(items->size());
  PyTypeObject* spec_type = vector_col_spec_type();
  if (spec_type == nullptr) return raised();
  for (const Ref& item : *items) {
    if (!PyTuple_Check(item.get())) {
      type_mismatch(item.get(), "tuple");
      return with_note(name);
    }
    const Py_ssize_t n = PyTuple_GET_SIZE(item.get());
    if (n != 2) {
      raise(PyExc_ValueError, fmt::format("expected tuple of length 2, but got tuple of length {}", n));
      return with_note(name);
    }
    PyObject* spec = PyTuple_GET_ITEM(item.get(), 0);
    auto checked_spec = to_instance(spec, spec_type, name);
    if (!checked_spec) return raised();
    auto vectors = to_f32_lists(PyTuple_GET_ITEM(item.get(), 1), name);
    if (!vectors) return raised();
    out.push_back(SpecColumn{Ref::borrow(spec), std::move(*vectors)});
  }
  return out;
}

}  // namespace fenwix::py
