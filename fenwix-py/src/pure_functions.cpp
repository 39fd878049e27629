// estimate, hardware_info and now_ns: no table, no runtime, no failure after
// their arguments are converted.
#include <time.h>

#include <array>
#include <limits>
#include <string>
#include <unordered_map>

#include "fenwix/index/hardware.h"
#include "fenwix/py/args.h"
#include "fenwix/py/module.h"
#include "fenwix/vec/parallel.h"

namespace fenwix::py {
namespace {

// ---- now_ns ----

PyObject* now_ns_body() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  long long ns = 0;
  if (ts.tv_sec >= 0) {
    ns = static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
  }
  return new_int(ns).release();
}

constexpr const char kNowNsDoc[] =
    "now_ns()\n"
    "--\n"
    "\n"
    "The current time in nanoseconds since the Unix epoch (the system's real-time clock),\n"
    "the unit of Fenwix timestamp columns; wrap it in TimestampNs for an extra column.\n"
    "\n"
    "Returns:\n"
    "    int.";

// ---- hardware_info ----

bool cpu_has(const char* feature) {
#if defined(__x86_64__)
  __builtin_cpu_init();
  if (std::string_view(feature) == "avx2") return __builtin_cpu_supports("avx2") != 0;
  if (std::string_view(feature) == "avx512f") return __builtin_cpu_supports("avx512f") != 0;
  return false;
#else
  (void)feature;
  return false;
#endif
}

PyObject* hardware_info_body() {
  using index::HardwareBackend;
  const HardwareBackend backend = index::hardware_backend();
  const std::size_t threads = vec::data_parallel_thread_count();
  const bool gpu = backend == HardwareBackend::NvidiaCuda || backend == HardwareBackend::AmdRocm;
  // The automatic index choice of deferred writes for a batch of 5000
  // vectors: IVF-PQ with a GPU or a data-parallel pool of at least 9 threads.
  const bool ivf_pq = gpu || threads >= 9;
  auto flag = [](bool b) { return std::string(b ? "true" : "false"); };
  std::unordered_map<std::string, std::string> entries = {
      {"backend", std::string(index::hardware_backend_name(backend))},
      {"has_cuda", flag(backend == HardwareBackend::NvidiaCuda)},
      {"has_rocm", flag(backend == HardwareBackend::AmdRocm)},
      {"cpu_logical_cores", std::to_string(threads)},
      {"has_avx2", flag(cpu_has("avx2"))},
      {"has_avx512", flag(cpu_has("avx512f"))},
      {"recommend_ivf_pq", flag(ivf_pq)},
  };
  Ref dict = Ref::steal(checked(PyDict_New()));
  for (const auto& [k, v] : entries) {
    if (PyDict_SetItemString(dict.get(), k.c_str(), new_str(v).get()) < 0) return nullptr;
  }
  return dict.release();
}

constexpr const char kHardwareInfoDoc[] =
    "hardware_info()\n"
    "--\n"
    "\n"
    "What Fenwix detected about this machine. The key order is not fixed.\n"
    "\n"
    "Returns:\n"
    "    a dict of str to str: \"backend\" (\"cpu-simd\", \"nvidia-cuda\" or \"amd-rocm\"),\n"
    "    \"has_cuda\", \"has_rocm\", \"cpu_logical_cores\" (threads of the data-parallel pool),\n"
    "    \"has_avx2\", \"has_avx512\" and \"recommend_ivf_pq\" (\"true\" when the automatic index\n"
    "    choice would build IVF-PQ for a batch of 5000 vectors: with a GPU, or with at\n"
    "    least 9 data-parallel threads).";

// ---- estimate ----

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r = 0;
  return __builtin_mul_overflow(a, b, &r) ? kMax : r;
}
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r = 0;
  return __builtin_add_overflow(a, b, &r) ? kMax : r;
}

constexpr Param kEstimateParams[] = {{"rows", true}, {"dim", true}, {"hnsw_m"}, {"pq_m"}};
constexpr Signature kEstimateSig{"estimate()", kEstimateParams};

PyObject* estimate_body(PyObject* args, PyObject* kwargs) {
  PyObject* a[4];
  if (!match_args(kEstimateSig, args, kwargs, a)) return nullptr;
  auto rows = to_u64(a[0], "rows");
  if (!rows) return nullptr;
  auto dim = to_u32(a[1], "dim");
  if (!dim) return nullptr;
  auto hnsw_m = or_default(a[2], "hnsw_m", std::uint32_t{16}, to_u32);
  if (!hnsw_m) return nullptr;
  auto pq_m_arg = to_optional(a[3], "pq_m", to_u32);
  if (!pq_m_arg) return nullptr;
  const std::uint64_t d = *dim;
  const std::uint64_t pq_m =
      pq_m_arg->has_value() ? **pq_m_arg : std::min<std::uint64_t>(std::max<std::uint64_t>(8, d / 32), d);

  const std::uint64_t elements = sat_mul(*rows, d);
  const std::uint64_t f32 = sat_mul(elements, 4);
  const std::uint64_t f16 = sat_mul(elements, 2);
  const std::uint64_t i8 = elements;
  const std::uint64_t hnsw = sat_mul(sat_mul(sat_mul(*rows, *hnsw_m), 2), 9);
  const std::uint64_t pq = sat_mul(*rows, pq_m);
  const std::uint64_t baseline = sat_add(f32, hnsw);

  struct Mode {
    const char* name;
    std::uint64_t vectors;
    std::uint64_t index;
    const char* recall;
    const char* note;
  };
  const std::array<Mode, 6> modes = {{
      {"F32 (baseline)", f32, hnsw, "~99%", ""},
      {"F16 (default)", f16, hnsw, "~99%", ""},
      {"I8", i8, hnsw, "~97%", ""},
      {"F16 + IVF-PQ index", f16, pq, "~99%", "reranks with raw F16"},
      {"I8  + IVF-PQ index", i8, pq, "~97%", "reranks with raw I8"},
      {"PQ-only (pq_only=True)", 0, pq, "~94%", "no reranking"},
  }};
  Ref list = Ref::steal(checked(PyList_New(0)));
  for (const Mode& m : modes) {
    const std::uint64_t total = sat_add(m.vectors, m.index);
    const double reduction =
        static_cast<double>(baseline) / static_cast<double>(std::max<std::uint64_t>(total, 1));
    Ref d = Ref::steal(checked(PyDict_New()));
    if (PyDict_SetItemString(d.get(), "mode", new_str(m.name).get()) < 0 ||
        PyDict_SetItemString(d.get(), "vectors_bytes", new_uint(m.vectors).get()) < 0 ||
        PyDict_SetItemString(d.get(), "index_bytes", new_uint(m.index).get()) < 0 ||
        PyDict_SetItemString(d.get(), "total_bytes", new_uint(total).get()) < 0 ||
        PyDict_SetItemString(d.get(), "reduction_vs_f32_hnsw", new_float(reduction).get()) < 0 ||
        PyDict_SetItemString(d.get(), "recall", new_str(m.recall).get()) < 0 ||
        PyDict_SetItemString(d.get(), "note", new_str(m.note).get()) < 0 ||
        PyList_Append(list.get(), d.get()) < 0) {
      return nullptr;
    }
  }
  return list.release();
}

constexpr const char kEstimateDoc[] =
    "estimate(rows, dim, hnsw_m=16, pq_m=None)\n"
    "--\n"
    "\n"
    "Estimates the storage of a Fenwix table of `rows` vectors of dimension `dim` under\n"
    "six storage modes, by arithmetic alone (no table is read). Byte counts saturate at\n"
    "2**64 - 1.\n"
    "\n"
    "Args:\n"
    "    rows: the number of vectors.\n"
    "    dim: their dimension.\n"
    "    hnsw_m: the HNSW M of the graph estimate (default 16).\n"
    "    pq_m: the number of product-quantisation sub-vectors. None (default):\n"
    "        max(8, dim // 32), at most dim.\n"
    "\n"
    "Returns:\n"
    "    a list of six dicts with \"mode\", \"vectors_bytes\", \"index_bytes\", \"total_bytes\",\n"
    "    \"reduction_vs_f32_hnsw\", \"recall\" and \"note\".";

}  // namespace

PyMethodDef now_ns_def = {"now_ns", FX_PY_NOARGS(now_ns_body), METH_NOARGS, kNowNsDoc};
PyMethodDef hardware_info_def = {"hardware_info", FX_PY_NOARGS(hardware_info_body), METH_NOARGS,
                                 kHardwareInfoDoc};
PyMethodDef estimate_def = {"estimate", FX_PY_VARARGS(estimate_body), METH_VARARGS | METH_KEYWORDS,
                            kEstimateDoc};

}  // namespace fenwix::py
