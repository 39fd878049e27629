// Runs hardware detection and k-means in a fresh process for the GPU fallback
// tests, which point LD_LIBRARY_PATH at fake vendor libraries. Prints every
// log event, the backend and the centroids, one item a line:
//   LOG <level> <target> <message>
//   BACKEND <name>
//   CENTROID <v0> <v1> ...
//   CPU_SAME <0|1>      (the centroids equal kmeans_cpu's)
//   DETECTIONS <count>  (threads mode: decision lines seen)
// Usage: fenwix_gpu_probe backend | kmeans N K MAX_ITER | threads N
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/log.h"
#include "fenwix/index/gpu/kmeans.h"
#include "fenwix/index/hardware.h"
#include "fenwix/vec/kmeans.h"

using namespace fenwix;

int main(int argc, char** argv) {
  std::mutex mu;
  std::atomic<int> decisions{0};
  common::log::set_sink([&](const common::log::Event& e) {
    if (e.level == common::log::Level::Info && e.target == "fenwix_index::hardware") ++decisions;
    std::lock_guard lock(mu);
    std::printf("LOG %s %s %s\n", std::string(common::log::level_name(e.level)).c_str(),
                e.target.c_str(), e.message.c_str());
  });
  const std::string mode = argc > 1 ? argv[1] : "backend";
  if (mode == "threads") {
    const int n = argc > 2 ? std::atoi(argv[2]) : 64;
    std::atomic<int> ready{0};
    std::vector<std::thread> ts;
    std::vector<index::HardwareBackend> seen(n);
    for (int i = 0; i < n; ++i)
      ts.emplace_back([&, i] {
        ++ready;
        while (ready.load() < n) {
        }
        seen[i] = index::hardware_backend();
      });
    for (auto& t : ts) t.join();
    for (auto b : seen)
      if (b != seen[0]) return 3;
    std::printf("BACKEND %s\n", std::string(index::hardware_backend_name(seen[0])).c_str());
    std::printf("DETECTIONS %d\n", decisions.load());
    return 0;
  }
  std::printf("BACKEND %s\n", std::string(index::hardware_backend_name(index::hardware_backend())).c_str());
  if (mode == "kmeans") {
    const std::size_t n = std::strtoul(argv[2], nullptr, 10), k = std::strtoul(argv[3], nullptr, 10),
                      iters = std::strtoul(argv[4], nullptr, 10);
    // Four well-separated groups on a line, in round-robin order.
    vec::Vectors v(n);
    for (std::size_t i = 0; i < n; ++i)
      v[i] = {10.0f * float(i % 4) + 0.01f * float(i % 5), -5.0f * float(i % 4), 1.0f};
    auto c = index::train_kmeans(v, k, iters);
    for (const auto& x : c) {
      std::printf("CENTROID");
      for (float f : x) std::printf(" %.6g", f);
      std::printf("\n");
    }
    std::printf("CPU_SAME %d\n", c == vec::kmeans_cpu(v, std::min(n, k), iters) ? 1 : 0);
  }
  std::fflush(stdout);
  return 0;
}
