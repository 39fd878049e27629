/* Stand-ins for GPU vendor libraries, for the fallback tests only. One source
 * builds every fake: the driver probe entry points, the runtime's memory calls
 * (host memory) and the BLAS handle and SGEMM (a plain column-major loop).
 * Which entry points a build has is chosen by FAKE_* defines; what they
 * answer by environment variables:
 *   FAKE_DEVICE_COUNT  device count the probe reports (default 1)
 *   FAKE_INIT_STATUS   status of the init call (default 0)
 *   FAKE_FAIL          name of one call that returns status 1
 *   FAKE_TRACE         file that records loads and SGEMM arguments
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#ifndef FAKE_NAME
#define FAKE_NAME "fake"
#endif

static int env_int(const char* name, int dflt) {
  const char* v = getenv(name);
  return v ? atoi(v) : dflt;
}

static int fails(const char* call) {
  const char* f = getenv("FAKE_FAIL");
  return f && strcmp(f, call) == 0;
}

static void trace(const char* fmt, int a, int b, int c, int d, int e) {
  const char* path = getenv("FAKE_TRACE");
  if (!path) return;
  FILE* f = fopen(path, "a");
  if (!f) return;
  fprintf(f, fmt, a, b, c, d, e);
  fputc('\n', f);
  fclose(f);
}

__attribute__((constructor)) static void on_load(void) { trace("load " FAKE_NAME, 0, 0, 0, 0, 0); }

#define EXPORT __attribute__((visibility("default")))

#if defined(FAKE_DRIVER_CUDA) || defined(FAKE_DRIVER_HIP)
static int fake_init(const char* call, unsigned flags) {
  (void)flags;
  return fails(call) ? 1 : env_int("FAKE_INIT_STATUS", 0);
}
static int fake_count(const char* call, int* count) {
  if (fails(call)) return 1;
  *count = env_int("FAKE_DEVICE_COUNT", 1);
  return 0;
}
#endif

#ifdef FAKE_DRIVER_CUDA
EXPORT int cuInit(unsigned flags) { return fake_init("cuInit", flags); }
EXPORT int cuDeviceGetCount(int* count) { return fake_count("cuDeviceGetCount", count); }
#endif

#ifdef FAKE_DRIVER_HIP
#ifndef FAKE_OMIT_INIT
EXPORT int hipInit(unsigned flags) { return fake_init("hipInit", flags); }
#endif
EXPORT int hipGetDeviceCount(int* count) { return fake_count("hipGetDeviceCount", count); }
#endif

#if defined(FAKE_RUNTIME_CUDA) || defined(FAKE_RUNTIME_HIP)
static int fake_malloc(const char* call, void** p, size_t n) {
  if (fails(call)) return 2;
  *p = malloc(n ? n : 1);
  return *p ? 0 : 2;
}
static int fake_memcpy(const char* call, void* dst, const void* src, size_t n, int kind) {
  if (fails(call) || (kind != 1 && kind != 2)) return 1;
  memcpy(dst, src, n);
  return 0;
}
#endif

#ifdef FAKE_RUNTIME_CUDA
EXPORT int cudaMalloc(void** p, size_t n) { return fake_malloc("cudaMalloc", p, n); }
EXPORT int cudaFree(void* p) { free(p); return 0; }
EXPORT int cudaMemcpy(void* d, const void* s, size_t n, int kind) { return fake_memcpy("cudaMemcpy", d, s, n, kind); }
EXPORT int cudaDeviceSynchronize(void) { return fails("cudaDeviceSynchronize") ? 1 : 0; }
#endif

#ifdef FAKE_RUNTIME_HIP
EXPORT int hipMalloc(void** p, size_t n) { return fake_malloc("hipMalloc", p, n); }
EXPORT int hipFree(void* p) { free(p); return 0; }
EXPORT int hipMemcpy(void* d, const void* s, size_t n, int kind) { return fake_memcpy("hipMemcpy", d, s, n, kind); }
EXPORT int hipDeviceSynchronize(void) { return fails("hipDeviceSynchronize") ? 1 : 0; }
#endif

#if defined(FAKE_BLAS_CUDA) || defined(FAKE_BLAS_HIP)
static int handle_token;
static int fake_create(const char* call, void** h) {
  if (fails(call)) return 1;
  *h = &handle_token;
  return 0;
}
/* C = alpha * op(A) * op(B) + beta * C, column-major, op codes (t, n). */
static int fake_sgemm(const char* call, int op_t, int op_n, void* h, int ta, int tb, int m, int n,
                      int k, const float* alpha, const float* A, int lda, const float* B, int ldb,
                      const float* beta, float* C, int ldc) {
  trace("sgemm transa=%d transb=%d m=%d n=%d k=%d", ta, tb, m, n, k);
  if (fails(call) || h != &handle_token) return 1;
  if ((ta != op_t && ta != op_n) || (tb != op_t && tb != op_n)) return 1;
  for (int j = 0; j < n; ++j)
    for (int i = 0; i < m; ++i) {
      float s = 0.0f;
      for (int p = 0; p < k; ++p) {
        float a = ta == op_t ? A[p + i * lda] : A[i + p * lda];
        float b = tb == op_t ? B[j + p * ldb] : B[p + j * ldb];
        s += a * b;
      }
      C[i + j * ldc] = *alpha * s + *beta * C[i + j * ldc];
    }
  return 0;
}
#endif

#ifdef FAKE_BLAS_CUDA
EXPORT int cublasCreate_v2(void** h) { return fake_create("cublasCreate_v2", h); }
EXPORT int cublasDestroy_v2(void* h) { (void)h; return 0; }
#ifndef FAKE_OMIT_SGEMM
EXPORT int cublasSgemm_v2(void* h, int ta, int tb, int m, int n, int k, const float* alpha,
                          const float* A, int lda, const float* B, int ldb, const float* beta,
                          float* C, int ldc) {
  return fake_sgemm("cublasSgemm_v2", 1, 0, h, ta, tb, m, n, k, alpha, A, lda, B, ldb, beta, C, ldc);
}
#endif
#endif

#ifdef FAKE_BLAS_HIP
EXPORT int hipblasCreate(void** h) { return fake_create("hipblasCreate", h); }
EXPORT int hipblasDestroy(void* h) { (void)h; return 0; }
EXPORT int hipblasSgemm(void* h, int ta, int tb, int m, int n, int k, const float* alpha,
                        const float* A, int lda, const float* B, int ldb, const float* beta,
                        float* C, int ldc) {
  return fake_sgemm("hipblasSgemm", 112, 111, h, ta, tb, m, n, k, alpha, A, lda, B, ldb, beta, C, ldc);
}
#endif
