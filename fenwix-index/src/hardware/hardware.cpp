#include "fenwix/index/hardware.h"

#include <dlfcn.h>

#include <atomic>
#include <mutex>
#include <string>

#include "common/log.h"

namespace fenwix::index {

namespace {

constexpr const char* kTarget = "fenwix_index::hardware";

std::string dl_error() {
  const char* e = dlerror();
  return e ? e : "unknown error";
}

using InitFn = int (*)(unsigned);
using CountFn = int (*)(int*);

// Texts of one vendor's probe.
struct Probe {
  const char* library;
  const char* init_name;
  const char* count_name;
  const char* not_found;      // library, loader error
  const char* init_missing;   // library, loader error
  const char* init_failed;    // status
  const char* count_missing;  // library, loader error
  const char* no_devices;
  const char* selected;
};

const Probe kRocm{
    "libamdhip64.so", "hipInit", "hipGetDeviceCount",
    "fenwix: ROCm library `{}` not found ({}); AMD GPU acceleration unavailable — install the "
    "ROCm runtime to enable it",
    "fenwix: `{}` loaded but `hipInit` symbol missing ({}); ROCm installation may be incomplete "
    "— falling back to CPU",
    "fenwix: hipInit(0) returned error code {} — ROCm driver present but no usable GPU or driver "
    "not initialised; falling back to CPU SIMD",
    "fenwix: `hipGetDeviceCount` symbol missing in `{}` ({}); falling back to CPU",
    "fenwix: ROCm driver initialised but no ROCm-capable devices found (count=0); falling back "
    "to CPU SIMD",
    "fenwix: AMD ROCm backend selected ({} device(s)); k-means matrix products run through "
    "hipBLAS SGEMM, libraries opened at run time"};

const Probe kCuda{
    "libcuda.so.1", "cuInit", "cuDeviceGetCount",
    "fenwix: CUDA driver library `{}` not found ({}); GPU acceleration unavailable — install the "
    "NVIDIA CUDA driver to enable it",
    "fenwix: `{}` loaded but `cuInit` symbol missing ({}); CUDA installation may be incomplete — "
    "falling back to CPU",
    "fenwix: cuInit(0) returned error code {} — CUDA driver present but no usable GPU or driver "
    "not initialised; falling back to CPU SIMD",
    "fenwix: `cuDeviceGetCount` symbol missing in `{}` ({}); falling back to CPU",
    "fenwix: CUDA driver initialised but no CUDA-capable devices found (count=0); falling back "
    "to CPU SIMD",
    "fenwix: NVIDIA CUDA backend selected ({} device(s)); k-means matrix products run through "
    "cuBLAS SGEMM, libraries opened at run time"};

// True when the vendor's driver reports at least one device. Every other
// outcome logs as the probe prescribes and closes the library.
bool probe(const Probe& p) {
  dlerror();
  void* lib = dlopen(p.library, RTLD_LAZY | RTLD_LOCAL);
  if (!lib) {
    FX_LOG_DEBUG(kTarget, fmt::runtime(p.not_found), p.library, dl_error());
    return false;
  }
  dlerror();
  auto init = reinterpret_cast<InitFn>(dlsym(lib, p.init_name));
  if (!init) {
    FX_LOG_WARN(kTarget, fmt::runtime(p.init_missing), p.library, dl_error());
  } else if (int st = init(0); st != 0) {
    FX_LOG_WARN(kTarget, fmt::runtime(p.init_failed), st);
  } else {
    dlerror();
    auto count_fn = reinterpret_cast<CountFn>(dlsym(lib, p.count_name));
    if (!count_fn) {
      FX_LOG_WARN(kTarget, fmt::runtime(p.count_missing), p.library, dl_error());
    } else {
      int count = 0;
      int st2 = count_fn(&count);
      if (st2 == 0 && count == 0) {
        FX_LOG_WARN(kTarget, "{}", p.no_devices);
      } else if (st2 == 0 && count > 0) {
        dlclose(lib);
        FX_LOG_INFO(kTarget, fmt::runtime(p.selected), count);
        return true;
      }
      // A non-zero status or a negative count: next probe, silently.
    }
  }
  dlclose(lib);
  return false;
}

std::once_flag g_once;
std::atomic<int> g_backend{-1};

}  // namespace

std::string_view hardware_backend_name(HardwareBackend backend) {
  switch (backend) {
    case HardwareBackend::NvidiaCuda: return "nvidia-cuda";
    case HardwareBackend::AmdRocm: return "amd-rocm";
    case HardwareBackend::CpuSimd:
    default: return "cpu-simd";
  }
}

HardwareBackend detect_gpu_backend() {
  if (probe(kRocm)) return HardwareBackend::AmdRocm;
  if (probe(kCuda)) return HardwareBackend::NvidiaCuda;
  FX_LOG_INFO(kTarget,
              "fenwix: no GPU detected; using the CPU SIMD backend (data-parallel thread pool "
              "with AVX2 or NEON kernels) — GPU acceleration needs the NVIDIA CUDA runtime "
              "(libcudart and libcublas) or AMD ROCm (libamdhip64 and libhipblas)");
  return HardwareBackend::CpuSimd;
}

HardwareBackend hardware_backend() {
  int v = g_backend.load(std::memory_order_acquire);
  if (v < 0) {
    std::call_once(g_once, [] {
      g_backend.store(static_cast<int>(detect_gpu_backend()), std::memory_order_release);
    });
    v = g_backend.load(std::memory_order_acquire);
  }
  return static_cast<HardwareBackend>(v);
}

}  // namespace fenwix::index
