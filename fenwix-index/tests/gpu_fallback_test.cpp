// Hardware detection and GPU k-means against fake vendor libraries. The
// backend is cached once per process, so every scenario runs the probe tool
// in a subprocess with LD_LIBRARY_PATH pointing at that scenario's fakes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <dlfcn.h>
#include <unistd.h>
#include <vector>

#include "fenwix/index/hardware.h"

namespace fenwix::index {
namespace {

struct ProbeRun {
  std::vector<std::string> lines;
  std::string trace;

  std::string backend() const { return value("BACKEND "); }
  std::string value(const std::string& key) const {
    for (const auto& l : lines)
      if (l.rfind(key, 0) == 0) return l.substr(key.size());
    return "";
  }
  // Log lines "<LEVEL> <target> <message>" that start with `prefix`.
  int count(const std::string& prefix) const {
    int n = 0;
    for (const auto& l : lines) n += l.rfind("LOG " + prefix, 0) == 0;
    return n;
  }
  std::vector<std::vector<float>> centroids() const {
    std::vector<std::vector<float>> out;
    for (const auto& l : lines) {
      if (l.rfind("CENTROID ", 0) != 0) continue;
      std::istringstream in(l.substr(9));
      std::vector<float> c;
      for (float f; in >> f;) c.push_back(f);
      out.push_back(c);
    }
    return out;
  }
  bool has(const std::string& text) const {
    for (const auto& l : lines)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
  std::string all() const {
    std::string s;
    for (const auto& l : lines) s += l + "\n";
    return s + "trace:\n" + trace;
  }
};

ProbeRun probe(const std::string& scenario, const std::string& env, const std::string& args) {
  static int seq = 0;
  const std::string trace =
      ::testing::TempDir() + "fake_gpu_trace_" + std::to_string(getpid()) + "_" + std::to_string(seq++);
  std::remove(trace.c_str());
  const std::string cmd = "env LD_LIBRARY_PATH=" FENWIX_FAKE_GPU_DIR "/" + scenario +
                          " FAKE_TRACE=" + trace + " " + env + " " FENWIX_GPU_PROBE " " + args;
  ProbeRun r;
  FILE* p = popen(cmd.c_str(), "r");
  EXPECT_NE(p, nullptr);
  char buf[4096];
  while (p && std::fgets(buf, sizeof buf, p)) {
    std::string l(buf);
    if (!l.empty() && l.back() == '\n') l.pop_back();
    r.lines.push_back(l);
  }
  EXPECT_EQ(p ? pclose(p) : -1, 0) << cmd;
  std::ifstream t(trace);
  std::stringstream ss;
  ss << t.rdbuf();
  r.trace = ss.str();
  std::remove(trace.c_str());
  return r;
}

const char* kNvidiaWarn =
    "WARN fenwix_index::gpu::nvidia_impl fenwix: NVIDIA GPU k-means failed at runtime (cuBLAS "
    "error or allocation failure); falling back to CPU k-means — check CUDA runtime libraries and "
    "available GPU memory";
const char* kCpuLine = "DEBUG fenwix_index::ivf_pq fenwix: IVF-PQ k-means running on the CPU";

TEST(HardwareDetection, ThisMachineUsesTheCpu) {
  EXPECT_EQ(hardware_backend(), HardwareBackend::CpuSimd);
  EXPECT_EQ(hardware_backend_name(hardware_backend()), "cpu-simd");
  EXPECT_EQ(hardware_backend_name(HardwareBackend::NvidiaCuda), "nvidia-cuda");
  EXPECT_EQ(hardware_backend_name(HardwareBackend::AmdRocm), "amd-rocm");

  ProbeRun r = probe("none", "", "kmeans 30 50 5");
  EXPECT_EQ(r.backend(), "cpu-simd") << r.all();
  EXPECT_EQ(r.count("DEBUG fenwix_index::hardware fenwix: ROCm library `libamdhip64.so` not found ("), 1);
  EXPECT_EQ(r.count("DEBUG fenwix_index::hardware fenwix: CUDA driver library `libcuda.so.1` not found ("), 1);
  EXPECT_EQ(r.count("INFO fenwix_index::hardware fenwix: no GPU detected"), 1);
  EXPECT_EQ(r.count("WARN"), 0) << r.all();
  // The CPU line shows the k it was given; the clustering used min(n, k).
  EXPECT_EQ(r.count(kCpuLine), 1) << r.all();
  EXPECT_TRUE(r.has("(n=30 k=50 max_iter=5)")) << r.all();
  EXPECT_EQ(r.centroids().size(), 30u);
  EXPECT_EQ(r.value("CPU_SAME "), "1");
}

TEST(HardwareDetection, ManyFirstCallersProbeOnce) {
  for (const char* scenario : {"none", "cuda"}) {
    ProbeRun r = probe(scenario, "", "threads 64");
    EXPECT_EQ(r.value("DETECTIONS "), "1") << r.all();
    EXPECT_EQ(r.count("INFO fenwix_index::hardware"), 1) << r.all();
  }
}

TEST(HardwareDetection, ProbeOutcomes) {
  struct Case {
    const char* scenario;
    const char* env;
    const char* backend;
    std::vector<std::string> logs;  // each must appear exactly once
    const char* never_loaded;       // a library the probe must not open
  };
  const Case cases[] = {
      {"cuda", "", "nvidia-cuda", {"INFO fenwix_index::hardware fenwix: NVIDIA CUDA backend selected"}, nullptr},
      {"rocm", "", "amd-rocm", {"INFO fenwix_index::hardware fenwix: AMD ROCm backend selected"}, nullptr},
      {"both", "", "amd-rocm", {"INFO fenwix_index::hardware fenwix: AMD ROCm backend selected"}, "libcuda.so.1"},
      {"both", "FAKE_FAIL=hipInit", "nvidia-cuda",
       {"WARN fenwix_index::hardware fenwix: hipInit(0) returned error code 1 — ROCm driver present but "
        "no usable GPU or driver not initialised; falling back to CPU SIMD",
        "INFO fenwix_index::hardware fenwix: NVIDIA CUDA backend selected"},
       nullptr},
      {"cuda", "FAKE_DEVICE_COUNT=0", "cpu-simd",
       {"WARN fenwix_index::hardware fenwix: CUDA driver initialised but no CUDA-capable devices found "
        "(count=0); falling back to CPU SIMD",
        "INFO fenwix_index::hardware fenwix: no GPU detected"},
       nullptr},
      {"rocm", "FAKE_DEVICE_COUNT=0", "cpu-simd",
       {"WARN fenwix_index::hardware fenwix: ROCm driver initialised but no ROCm-capable devices found "
        "(count=0); falling back to CPU SIMD"},
       nullptr},
      {"cuda", "FAKE_INIT_STATUS=-7", "cpu-simd",
       {"WARN fenwix_index::hardware fenwix: cuInit(0) returned error code -7 — CUDA driver present"}, nullptr},
      {"cuda", "FAKE_DEVICE_COUNT=-2", "cpu-simd", {"INFO fenwix_index::hardware fenwix: no GPU detected"}, nullptr},
      {"cuda", "FAKE_FAIL=cuDeviceGetCount", "cpu-simd", {"INFO fenwix_index::hardware fenwix: no GPU detected"}, nullptr},
      {"rocm_noinit", "", "cpu-simd",
       {"WARN fenwix_index::hardware fenwix: `libamdhip64.so` loaded but `hipInit` symbol missing (",
        "DEBUG fenwix_index::hardware fenwix: CUDA driver library `libcuda.so.1` not found ("},
       nullptr},
  };
  for (const Case& c : cases) {
    ProbeRun r = probe(c.scenario, c.env, "backend");
    SCOPED_TRACE(std::string(c.scenario) + " " + c.env + "\n" + r.all());
    EXPECT_EQ(r.backend(), c.backend);
    for (const auto& l : c.logs) EXPECT_EQ(r.count(l), 1) << l;
    if (c.never_loaded) {
      EXPECT_EQ(r.trace.find(std::string("load ") + c.never_loaded), std::string::npos);
    }
  }
}

TEST(GpuKMeans, RunsOnTheFakeDevices) {
  struct Case {
    const char* scenario;
    const char* used;
    const char* sgemm;
  };
  for (const Case& c : {Case{"cuda", "NVIDIA CUDA", "sgemm transa=1 transb=0 m=4 n=40 k=3"},
                        Case{"rocm", "AMD ROCm", "sgemm transa=112 transb=111 m=4 n=40 k=3"}}) {
    ProbeRun r = probe(c.scenario, "", "kmeans 40 4 10");
    SCOPED_TRACE(std::string(c.scenario) + "\n" + r.all());
    EXPECT_EQ(r.count(std::string("DEBUG fenwix_index::ivf_pq fenwix: IVF-PQ k-means used ") + c.used +
                      " (n=40 k=4 max_iter=10)"),
              1);
    EXPECT_EQ(r.count("WARN"), 0);
    EXPECT_NE(r.trace.find(c.sgemm), std::string::npos);
    // The four groups are found whatever the start: each centroid is a group
    // mean (x = 10 g + mean jitter, y = -5 g, z = 1).
    auto cs = r.centroids();
    ASSERT_EQ(cs.size(), 4u);
    std::vector<bool> seen(4, false);
    for (const auto& x : cs) {
      ASSERT_EQ(x.size(), 3u);
      int g = static_cast<int>(std::lround(-x[1] / 5.0f));
      ASSERT_GE(g, 0);
      ASSERT_LT(g, 4);
      seen[g] = true;
      EXPECT_NEAR(x[0], 10.0f * g + 0.02f, 0.011f);
      EXPECT_FLOAT_EQ(x[2], 1.0f);
    }
    EXPECT_EQ(seen, std::vector<bool>(4, true));
  }
  // Without the unversioned names the ".12" libraries are used. A CUDA
  // toolkit on the loader's default path provides a real unversioned runtime,
  // which opens first and then fails against the fake driver: one warning.
  ProbeRun v = probe("cuda_versioned", "", "kmeans 40 4 10");
  EXPECT_NE(v.trace.find("load libcublas.so.12"), std::string::npos) << v.all();
  if (void* real = dlopen("libcudart.so", RTLD_LAZY | RTLD_LOCAL)) {
    dlclose(real);
    EXPECT_EQ(v.count(kNvidiaWarn), 1) << v.all();
    EXPECT_EQ(v.value("CPU_SAME "), "1");
  } else {
    EXPECT_NE(v.trace.find("load libcudart.so.12"), std::string::npos) << v.all();
    EXPECT_NE(v.trace.find("sgemm transa=1 transb=0 m=4 n=40 k=3"), std::string::npos) << v.all();
    EXPECT_EQ(v.count("WARN"), 0) << v.all();
  }

  // max_iter 0: the strided picks 0, 10, 20, 30 (groups 0, 2, 0, 2).
  ProbeRun r0 = probe("cuda", "", "kmeans 40 4 0");
  EXPECT_EQ(r0.centroids(), (std::vector<std::vector<float>>{
                                {0, 0, 1}, {20, -10, 1}, {0, 0, 1}, {20, -10, 1}}))
      << r0.all();
  // n < k: k' = n and the vectors themselves.
  ProbeRun r1 = probe("rocm", "", "kmeans 3 8 0");
  EXPECT_EQ(r1.centroids(), (std::vector<std::vector<float>>{
                                {0, 0, 1}, {10.01f, -5, 1}, {20.02f, -10, 1}}))
      << r1.all();
}

TEST(GpuKMeans, FailuresFallBackToTheCpu) {
  struct Case {
    const char* scenario;
    const char* env;
    const char* args;
    const char* warning;
  };
  const char* kRocmWarn =
      "WARN fenwix_index::gpu::rocm_impl fenwix: AMD ROCm GPU k-means failed at runtime (hipBLAS "
      "error or allocation failure); falling back to CPU k-means — check ROCm runtime libraries "
      "and available GPU memory";
  const Case cases[] = {
      {"cuda_nosgemm", "", "kmeans 40 4 10", kNvidiaWarn},
      {"cuda_driver_only", "", "kmeans 40 4 10", kNvidiaWarn},
      {"cuda", "FAKE_FAIL=cudaMalloc", "kmeans 40 4 10", kNvidiaWarn},
      {"cuda", "FAKE_FAIL=cudaMemcpy", "kmeans 40 4 10", kNvidiaWarn},
      {"cuda", "FAKE_FAIL=cublasCreate_v2", "kmeans 40 4 10", kNvidiaWarn},
      {"cuda", "FAKE_FAIL=cublasSgemm_v2", "kmeans 40 4 10", kNvidiaWarn},
      {"cuda", "FAKE_FAIL=cudaDeviceSynchronize", "kmeans 40 4 10", kNvidiaWarn},
      {"rocm", "FAKE_FAIL=hipMalloc", "kmeans 40 4 10", kRocmWarn},
      {"rocm", "FAKE_FAIL=hipblasSgemm", "kmeans 40 4 10", kRocmWarn},
      // 20000 x 15000 products exceed the host budget: refused before any
      // allocation (max_iter 0 keeps the CPU fallback quick).
      {"cuda", "", "kmeans 20000 15000 0", kNvidiaWarn},
  };
  for (const Case& c : cases) {
    ProbeRun r = probe(c.scenario, c.env, c.args);
    SCOPED_TRACE(std::string(c.scenario) + " " + c.env + "\n" + r.all().substr(0, 4000));
    EXPECT_EQ(r.count(c.warning), 1);
    EXPECT_EQ(r.count("WARN"), 1);
    EXPECT_EQ(r.count(kCpuLine), 1);
    EXPECT_EQ(r.value("CPU_SAME "), "1");
  }
}

}  // namespace
}  // namespace fenwix::index
