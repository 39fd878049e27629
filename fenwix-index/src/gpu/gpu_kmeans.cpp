// GPU k-means through vendor libraries opened at run time. We declare the few
// C entry points we call ourselves (a function table filled by dlsym); no
// vendor header or library is part of the build.
#include <dlfcn.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>

#include "common/log.h"
#include "fenwix/index/gpu/kmeans.h"
#include "fenwix/index/hardware.h"

namespace fenwix::index {

namespace {

using MallocFn = int (*)(void**, std::size_t);
using FreeFn = int (*)(void*);
using MemcpyFn = int (*)(void*, const void*, std::size_t, int);
using SyncFn = int (*)();
using BlasCreateFn = int (*)(void**);
using BlasDestroyFn = int (*)(void*);
using SgemmFn = int (*)(void*, int, int, int, int, int, const float*, const float*, int,
                        const float*, int, const float*, float*, int);

constexpr int kHostToDevice = 1;
constexpr int kDeviceToHost = 2;

struct Vendor {
  HardwareBackend backend;
  std::vector<const char*> runtime_names;
  std::vector<const char*> blas_names;
  const char* symbols[7];
  int op_t, op_n;
  const char* target;
  const char* warning;
};

const Vendor kCuda{HardwareBackend::NvidiaCuda,
                   {"libcudart.so", "libcudart.so.12", "libcudart.so.11"},
                   {"libcublas.so", "libcublas.so.12", "libcublas.so.11"},
                   {"cudaMalloc", "cudaFree", "cudaMemcpy", "cudaDeviceSynchronize",
                    "cublasCreate_v2", "cublasDestroy_v2", "cublasSgemm_v2"},
                   1,
                   0,
                   "fenwix_index::gpu::nvidia_impl",
                   "fenwix: NVIDIA GPU k-means failed at runtime (cuBLAS error or allocation "
                   "failure); falling back to CPU k-means — check CUDA runtime libraries and "
                   "available GPU memory"};

const Vendor kRocm{HardwareBackend::AmdRocm,
                   {"libamdhip64.so"},
                   {"libhipblas.so"},
                   {"hipMalloc", "hipFree", "hipMemcpy", "hipDeviceSynchronize", "hipblasCreate",
                    "hipblasDestroy", "hipblasSgemm"},
                   112,
                   111,
                   "fenwix_index::gpu::rocm_impl",
                   "fenwix: AMD ROCm GPU k-means failed at runtime (hipBLAS error or allocation "
                   "failure); falling back to CPU k-means — check ROCm runtime libraries and "
                   "available GPU memory"};

struct Api {
  MallocFn malloc_ = nullptr;
  FreeFn free_ = nullptr;
  MemcpyFn memcpy_ = nullptr;
  SyncFn sync = nullptr;
  BlasCreateFn create = nullptr;
  BlasDestroyFn destroy = nullptr;
  SgemmFn sgemm = nullptr;
};

// Owns the two libraries and the BLAS handle of one call.
struct Session {
  void* runtime = nullptr;
  void* blas = nullptr;
  void* handle = nullptr;
  Api api;

  ~Session() {
    if (handle && api.destroy) api.destroy(handle);
    if (blas) dlclose(blas);
    if (runtime) dlclose(runtime);
  }
};

void* open_first(const std::vector<const char*>& names) {
  for (const char* n : names)
    if (void* h = dlopen(n, RTLD_LAZY | RTLD_LOCAL)) return h;
  return nullptr;
}

template <class F>
bool lookup(void* lib, const char* name, F& out) {
  out = reinterpret_cast<F>(dlsym(lib, name));
  return out != nullptr;
}

// A device allocation freed by the library that made it.
class DeviceBuffer {
 public:
  DeviceBuffer() = default;
  DeviceBuffer(const DeviceBuffer&) = delete;
  DeviceBuffer& operator=(const DeviceBuffer&) = delete;
  DeviceBuffer(DeviceBuffer&& o) noexcept : api_(o.api_), ptr_(o.ptr_) { o.ptr_ = nullptr; }
  ~DeviceBuffer() {
    if (ptr_) api_->free_(ptr_);
  }

  static std::optional<DeviceBuffer> alloc(const Api& api, std::size_t bytes) {
    DeviceBuffer b;
    b.api_ = &api;
    if (api.malloc_(&b.ptr_, bytes) != 0 || !b.ptr_) {
      b.ptr_ = nullptr;
      return std::nullopt;
    }
    return b;
  }
  // Allocates and copies the host data in; the allocation is freed at once
  // when the copy fails.
  static std::optional<DeviceBuffer> upload(const Api& api, const float* host, std::size_t count) {
    auto b = alloc(api, count * sizeof(float));
    if (!b) return std::nullopt;
    if (api.memcpy_(b->ptr_, host, count * sizeof(float), kHostToDevice) != 0) return std::nullopt;
    return b;
  }
  float* get() const { return static_cast<float*>(ptr_); }

 private:
  const Api* api_ = nullptr;
  void* ptr_ = nullptr;
};

void sq_norms(const float* flat, std::size_t rows, std::size_t d, float* out) {
  for (std::size_t i = 0; i < rows; ++i) {
    float s = 0.0f;
    for (std::size_t j = 0; j < d; ++j) {
      float sq = flat[i * d + j] * flat[i * d + j];
      s = s + sq;
    }
    out[i] = s;
  }
}

// Whether the sizes fit the vendor interfaces (signed 32-bit dimensions) and
// the host budget for the products matrix.
bool sizes_ok(std::size_t n, std::size_t k, std::size_t d) {
  constexpr std::size_t kMax = static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max());
  if (n > kMax || k > kMax || d > kMax) return false;
  if (n * k > kMax || n * d > kMax || k * d > kMax) return false;
  return n * k * sizeof(float) <= kGpuHostBudgetBytes && n * d * sizeof(float) <= kGpuHostBudgetBytes;
}

// The GPU attempt proper; nullopt on any failure (the caller warns).
std::optional<vec::Vectors> run(const Vendor& v, const vec::Vectors& vectors, std::size_t k_in,
                                std::size_t max_iter) {
  const std::size_t n = vectors.size();
  const std::size_t d = vectors[0].size();
  const std::size_t k = std::min(n, k_in);
  if (d == 0 || k == 0 || !sizes_ok(n, k, d)) return std::nullopt;
  for (const auto& x : vectors)
    if (x.size() != d) return std::nullopt;

  Session s;
  s.runtime = open_first(v.runtime_names);
  if (!s.runtime) return std::nullopt;
  s.blas = open_first(v.blas_names);
  if (!s.blas) return std::nullopt;
  Api& a = s.api;
  if (!lookup(s.runtime, v.symbols[0], a.malloc_) || !lookup(s.runtime, v.symbols[1], a.free_) ||
      !lookup(s.runtime, v.symbols[2], a.memcpy_) || !lookup(s.runtime, v.symbols[3], a.sync) ||
      !lookup(s.blas, v.symbols[4], a.create) || !lookup(s.blas, v.symbols[5], a.destroy) ||
      !lookup(s.blas, v.symbols[6], a.sgemm))
    return std::nullopt;
  if (a.create(&s.handle) != 0) {
    s.handle = nullptr;
    return std::nullopt;
  }

  std::vector<float> points(n * d);
  for (std::size_t i = 0; i < n; ++i) std::copy(vectors[i].begin(), vectors[i].end(), points.begin() + i * d);
  auto dpoints = DeviceBuffer::upload(a, points.data(), points.size());
  if (!dpoints) return std::nullopt;
  std::vector<float> pnorm(n);
  sq_norms(points.data(), n, d, pnorm.data());

  std::vector<float> cent(k * d);
  const std::size_t stride = n / k;
  for (std::size_t i = 0; i < k; ++i) {
    const std::size_t src = (i * stride) % n;
    std::copy(points.begin() + src * d, points.begin() + (src + 1) * d, cent.begin() + i * d);
  }

  std::vector<float> products(n * k);
  std::vector<float> cnorm(k);
  std::vector<std::uint32_t> assign(n), prev;
  const float alpha = -2.0f, beta = 0.0f;
  const int ki = static_cast<int>(k), ni = static_cast<int>(n), di = static_cast<int>(d);
  for (std::size_t it = 0; it < max_iter; ++it) {
    auto dcent = DeviceBuffer::upload(a, cent.data(), cent.size());
    if (!dcent) return std::nullopt;
    auto dprod = DeviceBuffer::alloc(a, n * k * sizeof(float));
    if (!dprod) return std::nullopt;
    if (a.sgemm(s.handle, v.op_t, v.op_n, ki, ni, di, &alpha, dcent->get(), di, dpoints->get(), di,
                &beta, dprod->get(), ki) != 0)
      return std::nullopt;
    if (a.sync() != 0) return std::nullopt;
    if (a.memcpy_(products.data(), dprod->get(), n * k * sizeof(float), kDeviceToHost) != 0)
      return std::nullopt;
    sq_norms(cent.data(), k, d, cnorm.data());
    for (std::size_t i = 0; i < n; ++i) {
      std::uint32_t best = 0;
      float bs = (pnorm[i] + cnorm[0]) + products[i * k];
      for (std::size_t j = 1; j < k; ++j) {
        float sc = (pnorm[i] + cnorm[j]) + products[i * k + j];
        if (bs > sc) {
          bs = sc;
          best = static_cast<std::uint32_t>(j);
        }
      }
      assign[i] = best;
    }
    if (it > 0 && assign == prev) break;
    std::vector<float> sums(k * d, 0.0f);
    std::vector<std::uint64_t> counts(k, 0);
    for (std::size_t i = 0; i < n; ++i) {
      float* sm = sums.data() + assign[i] * d;
      for (std::size_t j = 0; j < d; ++j) sm[j] = sm[j] + points[i * d + j];
      ++counts[assign[i]];
    }
    for (std::size_t c = 0; c < k; ++c) {
      if (counts[c] == 0) continue;
      const float inv = 1.0f / static_cast<float>(counts[c]);
      for (std::size_t j = 0; j < d; ++j) cent[c * d + j] = sums[c * d + j] * inv;
    }
    prev = assign;
  }
  vec::Vectors out(k);
  for (std::size_t c = 0; c < k; ++c) out[c].assign(cent.begin() + c * d, cent.begin() + (c + 1) * d);
  return out;
}

std::optional<vec::Vectors> gpu_kmeans(const Vendor& v, const vec::Vectors& vectors, std::size_t k,
                                       std::size_t max_iter) {
  if (hardware_backend() != v.backend) return std::nullopt;
  if (vectors.empty()) return vec::Vectors{};
  auto r = run(v, vectors, k, max_iter);
  if (!r) FX_LOG_WARN(v.target, "{}", v.warning);
  return r;
}

}  // namespace

std::optional<vec::Vectors> cuda_kmeans(const vec::Vectors& vectors, std::size_t k,
                                        std::size_t max_iter) {
  return gpu_kmeans(kCuda, vectors, k, max_iter);
}

std::optional<vec::Vectors> rocm_kmeans(const vec::Vectors& vectors, std::size_t k,
                                        std::size_t max_iter) {
  return gpu_kmeans(kRocm, vectors, k, max_iter);
}

vec::Vectors train_kmeans(const vec::Vectors& vectors, std::size_t k, std::size_t max_iter) {
  constexpr const char* kTarget = "fenwix_index::ivf_pq";
  const std::size_t n = vectors.size();
  if (auto r = cuda_kmeans(vectors, k, max_iter)) {
    FX_LOG_DEBUG(kTarget, "fenwix: IVF-PQ k-means used NVIDIA CUDA (n={} k={} max_iter={})", n, k, max_iter);
    return std::move(*r);
  }
  if (auto r = rocm_kmeans(vectors, k, max_iter)) {
    FX_LOG_DEBUG(kTarget, "fenwix: IVF-PQ k-means used AMD ROCm (n={} k={} max_iter={})", n, k, max_iter);
    return std::move(*r);
  }
  FX_LOG_DEBUG(kTarget,
               "fenwix: IVF-PQ k-means running on the CPU through the data-parallel thread pool "
               "(n={} k={} max_iter={})",
               n, k, max_iter);
  // Nothing to cluster (the GPU members answer an empty list for n = 0 too).
  if (n == 0 || k == 0) return {};
  return vec::kmeans_cpu(vectors, std::min(n, k), max_iter);
}

}  // namespace fenwix::index
