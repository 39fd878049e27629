// Our IVF-PQ on the data that bench.py wrote: trains with every pool thread,
// builds, then searches one query at a time on one thread per nprobe and
// prints one JSON object.
//   bench_ivfpq DIR NLIST PQ_M MAX_ITER RESIDUAL NPROBE[,NPROBE...] THREADS
// DIR holds base.f32 (n x d), queries.f32 (q x d), gt.u64 (q x 10), meta.txt
// ("n d q").
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <numeric>
#include <sstream>
#include <string>
#include <vector>

#include <tbb/global_control.h>

#include "fenwix/index/ivf_pq.h"

using namespace fenwix;
using Clock = std::chrono::steady_clock;

template <class T>
std::vector<T> read_all(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  f.seekg(0, std::ios::end);
  std::vector<T> out(static_cast<std::size_t>(f.tellg()) / sizeof(T));
  f.seekg(0);
  f.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(out.size() * sizeof(T)));
  return out;
}

vec::Vectors rows(const std::vector<float>& flat, std::size_t n, std::size_t d) {
  vec::Vectors v(n);
  for (std::size_t i = 0; i < n; ++i) v[i].assign(flat.begin() + i * d, flat.begin() + (i + 1) * d);
  return v;
}

double seconds(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

int main(int argc, char** argv) {
  if (argc < 8) {
    std::fprintf(stderr, "usage: bench_ivfpq DIR NLIST PQ_M MAX_ITER RESIDUAL NPROBES THREADS\n");
    return 2;
  }
  tbb::global_control threads(tbb::global_control::max_allowed_parallelism,
                              std::strtoull(argv[7], nullptr, 10));
  const std::string dir = argv[1];
  std::size_t n, d, q;
  {
    std::ifstream m(dir + "/meta.txt");
    m >> n >> d >> q;
  }
  core::IvfPqConfig cfg;
  cfg.nlist = std::strtoull(argv[2], nullptr, 10);
  cfg.pq_m = std::strtoull(argv[3], nullptr, 10);
  cfg.pq_k = 256;
  cfg.max_iter = std::strtoull(argv[4], nullptr, 10);
  cfg.residual = std::atoi(argv[5]) != 0;
  cfg.nprobe = 1;
  std::vector<std::uint64_t> nprobes;
  {
    std::stringstream ss(argv[6]);
    for (std::string t; std::getline(ss, t, ',');) nprobes.push_back(std::strtoull(t.c_str(), nullptr, 10));
  }
  const vec::Vectors base = rows(read_all<float>(dir + "/base.f32"), n, d);
  const vec::Vectors queries = rows(read_all<float>(dir + "/queries.f32"), q, d);
  const std::vector<std::uint64_t> gt = read_all<std::uint64_t>(dir + "/gt.u64");

  auto t0 = Clock::now();
  auto cb = index::train_ivf_pq(base, core::Metric::Euclidean, cfg);
  auto t1 = Clock::now();
  if (!cb) {
    std::fprintf(stderr, "%s\n", cb.error().to_string().c_str());
    return 1;
  }
  std::vector<std::uint64_t> ids(n);
  std::iota(ids.begin(), ids.end(), 0);
  auto ix = index::build_ivf_pq(ids, base, *cb);
  auto t2 = Clock::now();
  if (!ix) return 1;

  std::printf("{\"train_s\": %.4f, \"build_s\": %.4f, \"sweep\": [", seconds(t0, t1), seconds(t1, t2));
  for (std::size_t p = 0; p < nprobes.size(); ++p) {
    std::size_t hits = 0;
    // Warm once, then time every query on this one thread.
    (void)index::search_ivf_pq(*ix, queries[0], 10, nprobes[p]);
    auto s0 = Clock::now();
    std::vector<std::vector<index::SearchHit>> res(q);
    for (std::size_t i = 0; i < q; ++i) res[i] = index::search_ivf_pq(*ix, queries[i], 10, nprobes[p]);
    auto s1 = Clock::now();
    for (std::size_t i = 0; i < q; ++i)
      for (const auto& h : res[i])
        for (std::size_t j = 0; j < 10; ++j) hits += gt[i * 10 + j] == h.row_id;
    std::printf("%s{\"nprobe\": %llu, \"recall10\": %.4f, \"qps\": %.1f}", p ? ", " : "",
                static_cast<unsigned long long>(nprobes[p]), double(hits) / (10.0 * q),
                double(q) / seconds(s0, s1));
  }
  std::printf("]}\n");
  return 0;
}
