// HNSW benchmark: our index, hnswlib and faiss's IndexHNSWFlat build and
// search the same clustered data in one process. Reports build seconds (same
// thread count), index memory (peak heap growth during the build, and heap
// held after it), and single-thread queries per second at the smallest ef
// reaching recall@10 >= 0.95 and >= 0.99, with ratios ours / peer. The last
// line printed is one JSON object.
#include <faiss/IndexHNSW.h>
#include <hnswlib/hnswlib.h>
#include <malloc.h>
#include <omp.h>
#include <tbb/global_control.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fenwix/index/hnsw.h"
#include "fenwix/vec/distance.h"

namespace {

using Clock = std::chrono::steady_clock;
double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

struct Dataset {
  std::string name;
  std::size_t n, dim, nq;
  bool normalised;  // inner product on unit vectors, else Euclidean
  std::vector<float> base, queries;
  std::vector<std::vector<std::uint32_t>> truth;  // 10 nearest per query
};

// Gaussian mixture; unit length when `normalised` (embedding-like).
void generate(Dataset& d, std::size_t clusters, float spread, std::uint32_t seed,
              bool truth = true) {
  std::mt19937 g(seed);
  std::normal_distribution<float> unit(0.0f, 1.0f);
  std::vector<float> centres(clusters * d.dim);
  for (float& x : centres) x = unit(g);
  auto fill = [&](std::vector<float>& out, std::size_t count) {
    out.resize(count * d.dim);
    for (std::size_t i = 0; i < count; ++i) {
      const float* c = &centres[(g() % clusters) * d.dim];
      float* v = &out[i * d.dim];
      double s = 0;
      for (std::size_t j = 0; j < d.dim; ++j) {
        v[j] = c[j] + spread * unit(g);
        s += double(v[j]) * v[j];
      }
      if (d.normalised)
        for (std::size_t j = 0; j < d.dim; ++j) v[j] = float(v[j] / std::sqrt(s));
    }
  };
  fill(d.base, d.n);
  fill(d.queries, d.nq);
  if (!truth) return;
  // Exact 10 nearest, in parallel.
  d.truth.assign(d.nq, {});
  tbb::parallel_for(std::size_t{0}, d.nq, [&](std::size_t qi) {
    const float* q = &d.queries[qi * d.dim];
    std::vector<std::pair<float, std::uint32_t>> best;
    best.reserve(d.n);
    for (std::size_t i = 0; i < d.n; ++i) {
      const std::span<const float> a(q, d.dim), b(&d.base[i * d.dim], d.dim);
      const float dist = d.normalised ? 1.0f - fenwix::vec::dot_product(a, b)
                                      : fenwix::vec::euclidean_distance(a, b);
      best.push_back({dist, std::uint32_t(i)});
    }
    std::partial_sort(best.begin(), best.begin() + 10, best.end());
    for (int k = 0; k < 10; ++k) d.truth[qi].push_back(best[k].second);
  });
}

// Heap in use, from the allocator (all three libraries allocate through it).
std::size_t heap_bytes() {
  const struct mallinfo2 mi = mallinfo2();
  return mi.uordblks + mi.hblkhd;
}

// Runs `build` while sampling the heap; returns (seconds, peak growth, held growth).
struct BuildStats {
  double seconds;
  std::size_t peak_bytes, held_bytes;
};
// `inputs_from`: heap before the library's own copies of the input were made
// (0: none were); the index's held memory is counted from there.
BuildStats measure_build(const std::function<void()>& build, std::size_t inputs_from = 0) {
  malloc_trim(0);
  const std::size_t base = heap_bytes();
  const std::size_t origin = inputs_from ? inputs_from : base;
  std::atomic<bool> done{false};
  std::atomic<std::size_t> peak{base};
  std::thread sampler([&] {
    while (!done.load()) {
      const std::size_t h = heap_bytes();
      if (h > peak.load()) peak.store(h);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  const auto t = Clock::now();
  build();
  const double s = seconds_since(t);
  done = true;
  sampler.join();
  const std::size_t held = heap_bytes();
  return {s, std::max(peak.load(), held) - base, held > origin ? held - origin : 0};
}

struct SweepPoint {
  std::size_t ef;
  double recall, qps;
};

using SearchFn = std::function<void(std::size_t, std::vector<std::vector<std::uint32_t>>&)>;

struct LibResult {
  BuildStats build{};
  std::vector<SweepPoint> sweep;
  SearchFn search;  // single-threaded search of all queries at one ef
};

double recall_of(const Dataset& d, const std::vector<std::vector<std::uint32_t>>& got) {
  std::size_t hit = 0;
  for (std::size_t q = 0; q < d.nq; ++q) {
    const std::set<std::uint32_t> t(d.truth[q].begin(), d.truth[q].end());
    for (std::uint32_t id : got[q]) hit += t.count(id);
  }
  return double(hit) / double(d.nq * 10);
}

// Times one library's search of all queries at `ef`: best of three rounds.
SweepPoint time_at(const Dataset& d, LibResult& r, std::size_t ef) {
  std::vector<std::vector<std::uint32_t>> got(d.nq);
  r.search(ef, got);  // warm-up
  double best = 0;
  for (int round = 0; round < 3; ++round) {
    const auto t = Clock::now();
    int reps = 0;
    do {
      r.search(ef, got);
      ++reps;
    } while (seconds_since(t) < 0.15);
    best = std::max(best, double(d.nq) * reps / seconds_since(t));
  }
  return {ef, recall_of(d, got), best};
}

// The ef sweep of all libraries together, each ef timed for one library
// after the other, so that a change in the machine's load hits all alike.
// A library leaves the sweep once its recall passes 0.995.
void sweep_all(const Dataset& d, const std::vector<std::size_t>& efs,
               const std::vector<LibResult*>& libs) {
  std::vector<bool> done(libs.size(), false);
  for (std::size_t ef : efs) {
    bool any = false;
    for (std::size_t l = 0; l < libs.size(); ++l) {
      if (done[l]) continue;
      any = true;
      libs[l]->sweep.push_back(time_at(d, *libs[l], ef));
      if (libs[l]->sweep.back().recall >= 0.995) done[l] = true;
    }
    if (!any) break;
  }
}

// QPS and ef at the smallest swept ef reaching `target` (0 when none did).
std::pair<double, std::size_t> at_recall(const LibResult& r, double target) {
  for (const auto& p : r.sweep)
    if (p.recall >= target) return {p.qps, p.ef};
  return {0.0, 0};
}

LibResult run_ours(const Dataset& d, int threads, std::size_t m, std::size_t efc,
                   const std::vector<std::size_t>& efs) {
  LibResult r;
  fenwix::index::HnswBuildInput in;
  in.m = m;
  in.ef_construction = efc;
  in.dim = std::uint32_t(d.dim);
  in.metric = d.normalised ? fenwix::core::Metric::NormalizedCosine : fenwix::core::Metric::Euclidean;
  malloc_trim(0);
  const std::size_t before_inputs = heap_bytes();
  for (std::size_t i = 0; i < d.n; ++i)
    in.items.push_back({i, std::vector<float>(&d.base[i * d.dim], &d.base[(i + 1) * d.dim])});
  auto g = std::make_shared<fenwix::index::HnswIndex>();
  tbb::task_arena arena(threads);
  r.build = measure_build([&] { arena.execute([&] { *g = fenwix::index::hnsw_build(std::move(in)); }); },
                          before_inputs);
  auto single = std::make_shared<tbb::task_arena>(1);
  r.search = [g, single, &d](std::size_t ef, std::vector<std::vector<std::uint32_t>>& got) {
    single->execute([&] {
      for (std::size_t q = 0; q < d.nq; ++q) {
        const auto hits = fenwix::index::hnsw_search(*g, {&d.queries[q * d.dim], d.dim}, 10, ef);
        got[q].clear();
        for (const auto& h : hits) got[q].push_back(std::uint32_t(h.row_id));
      }
    });
  };
  return r;
}

LibResult run_hnswlib(const Dataset& d, int threads, std::size_t m, std::size_t efc,
                      const std::vector<std::size_t>& efs) {
  LibResult r;
  std::shared_ptr<hnswlib::SpaceInterface<float>> space;
  if (d.normalised)
    space = std::make_shared<hnswlib::InnerProductSpace>(d.dim);
  else
    space = std::make_shared<hnswlib::L2Space>(d.dim);
  std::shared_ptr<hnswlib::HierarchicalNSW<float>> index;
  r.build = measure_build([&] {
    index = std::make_shared<hnswlib::HierarchicalNSW<float>>(space.get(), d.n, m, efc);
    index->addPoint(&d.base[0], 0);
    std::atomic<std::size_t> next{1};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
      pool.emplace_back([&] {
        for (std::size_t i; (i = next.fetch_add(1)) < d.n;) index->addPoint(&d.base[i * d.dim], i);
      });
    for (auto& t : pool) t.join();
  });
  r.search = [space, index, &d](std::size_t ef, std::vector<std::vector<std::uint32_t>>& got) {
    index->setEf(ef);
    for (std::size_t q = 0; q < d.nq; ++q) {
      auto pq = index->searchKnn(&d.queries[q * d.dim], 10);
      got[q].clear();
      while (!pq.empty()) {
        got[q].push_back(std::uint32_t(pq.top().second));
        pq.pop();
      }
    }
  };
  return r;
}

LibResult run_faiss(const Dataset& d, int threads, std::size_t m, std::size_t efc,
                    const std::vector<std::size_t>& efs) {
  LibResult r;
  std::shared_ptr<faiss::IndexHNSWFlat> index;
  omp_set_num_threads(threads);
  r.build = measure_build([&] {
    index = std::make_shared<faiss::IndexHNSWFlat>(
        int(d.dim), int(m), d.normalised ? faiss::METRIC_INNER_PRODUCT : faiss::METRIC_L2);
    index->hnsw.efConstruction = int(efc);
    index->add(faiss::Index::idx_t(d.n), d.base.data());
  });
  r.search = [index, &d](std::size_t ef, std::vector<std::vector<std::uint32_t>>& got) {
    omp_set_num_threads(1);
    std::vector<float> dist(d.nq * 10);
    std::vector<faiss::Index::idx_t> ids(d.nq * 10);
    index->hnsw.efSearch = int(ef);
    index->search(faiss::Index::idx_t(d.nq), d.queries.data(), 10, dist.data(), ids.data());
    for (std::size_t q = 0; q < d.nq; ++q) {
      got[q].clear();
      for (int k = 0; k < 10; ++k)
        if (ids[q * 10 + k] >= 0) got[q].push_back(std::uint32_t(ids[q * 10 + k]));
    }
  };
  return r;
}

std::string lib_json(const LibResult& r) {
  const auto [q95, e95] = at_recall(r, 0.95);
  const auto [q99, e99] = at_recall(r, 0.99);
  std::string s = "{";
  s += "\"build_s\":" + std::to_string(r.build.seconds);
  s += ",\"peak_memory_bytes\":" + std::to_string(r.build.peak_bytes);
  s += ",\"memory_bytes\":" + std::to_string(r.build.held_bytes);
  s += ",\"qps_r95\":" + std::to_string(q95) + ",\"ef_r95\":" + std::to_string(e95);
  s += ",\"qps_r99\":" + std::to_string(q99) + ",\"ef_r99\":" + std::to_string(e99);
  s += ",\"sweep\":[";
  for (std::size_t i = 0; i < r.sweep.size(); ++i) {
    char buf[128];
    std::snprintf(buf, sizeof buf, "%s{\"ef\":%zu,\"recall\":%.4f,\"qps\":%.1f}", i ? "," : "",
                  r.sweep[i].ef, r.sweep[i].recall, r.sweep[i].qps);
    s += buf;
  }
  return s + "]}";
}

double ratio(double a, double b) { return b > 0 ? a / b : 0.0; }

}  // namespace

int main(int argc, char** argv) {
  bool quick = false, only_ours = false, build_only = false;
  int only_set = -1;
  int threads = std::min(8, int(std::thread::hardware_concurrency()));
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--quick")) quick = true;
    else if (!std::strcmp(argv[i], "--only-ours")) only_ours = true;  // profiling
    else if (!std::strcmp(argv[i], "--build-only")) build_only = only_ours = true;  // profiling
    else if (!std::strcmp(argv[i], "--dataset") && i + 1 < argc) only_set = std::atoi(argv[++i]);
    else if (!std::strcmp(argv[i], "--threads") && i + 1 < argc) threads = std::atoi(argv[++i]);
  }
  const std::size_t m = 16, efc = 200;
  // The full run steps ef by one where the recall targets are usually met,
  // so each library's figure is at its own smallest ef; --quick keeps the
  // coarse grid to stay short.
  std::vector<std::size_t> efs{10, 12, 14, 16, 18, 20, 24, 28, 32, 40, 48, 56, 64,
                               80, 96, 128, 160, 192, 256, 384, 512, 768};
  std::vector<Dataset> sets;
  if (quick) {
    sets.push_back({"clustered-20k-128-l2", 20000, 128, 300, false, {}, {}, {}});
    sets.push_back({"embedding-5k-768-ip", 5000, 768, 300, true, {}, {}, {}});
  } else {
    sets.push_back({"clustered-100k-128-l2", 100000, 128, 1000, false, {}, {}, {}});
    sets.push_back({"embedding-20k-768-ip", 20000, 768, 1000, true, {}, {}, {}});
  }
  if (!quick) {
    std::vector<std::size_t> fine;
    for (std::size_t ef = 10; ef < 48; ++ef) fine.push_back(ef);
    for (std::size_t ef : efs)
      if (ef >= 48) fine.push_back(ef);
    efs = std::move(fine);
  }
  std::fprintf(stderr, "kernels: %s, build threads: %d\n", fenwix::vec::kernel_isa(), threads);

  std::map<std::string, double> worst;  // ratios: the least favourable over the datasets
  auto keep_min = [&](const char* k, double v) {
    if (!worst.count(k) || v < worst[k]) worst[k] = v;
  };
  auto keep_max = [&](const char* k, double v) {
    if (!worst.count(k) || v > worst[k]) worst[k] = v;
  };
  std::string datasets = "[";
  for (std::size_t si = 0; si < sets.size(); ++si) {
    Dataset& d = sets[si];
    if (only_set >= 0 && int(si) != only_set) continue;
    generate(d, d.normalised ? 200 : 500, d.normalised ? 1.2f : 1.0f, 42 + std::uint32_t(si),
             !build_only);
    std::fprintf(stderr, "%s: generated, ground truth done\n", d.name.c_str());
    LibResult ours = run_ours(d, threads, m, efc, efs);
    std::fprintf(stderr, "  ours    built in %.2f s\n", ours.build.seconds);
    if (build_only) continue;
    LibResult hl, fa;
    if (!only_ours) {
      hl = run_hnswlib(d, threads, m, efc, efs);
      std::fprintf(stderr, "  hnswlib built in %.2f s\n", hl.build.seconds);
      fa = run_faiss(d, threads, m, efc, efs);
      std::fprintf(stderr, "  faiss   built in %.2f s\n", fa.build.seconds);
      sweep_all(d, efs, {&ours, &hl, &fa});
    } else {
      sweep_all(d, efs, {&ours});
    }
    std::fprintf(stderr, "  ours    %s\n", lib_json(ours).c_str());
    if (only_ours) continue;
    std::fprintf(stderr, "  hnswlib %s\n", lib_json(hl).c_str());
    std::fprintf(stderr, "  faiss   %s\n", lib_json(fa).c_str());
    const double r95h = ratio(at_recall(ours, 0.95).first, at_recall(hl, 0.95).first);
    const double r99h = ratio(at_recall(ours, 0.99).first, at_recall(hl, 0.99).first);
    const double bh = ratio(ours.build.seconds, hl.build.seconds);
    const double r95f = ratio(at_recall(ours, 0.95).first, at_recall(fa, 0.95).first);
    const double bf = ratio(ours.build.seconds, fa.build.seconds);
    const double mh = ratio(double(ours.build.peak_bytes), double(hl.build.peak_bytes));
    keep_min("qps_r95_vs_hnswlib", r95h);
    keep_min("qps_r99_vs_hnswlib", r99h);
    keep_max("build_s_vs_hnswlib", bh);
    keep_min("qps_r95_vs_faiss", r95f);
    keep_max("build_s_vs_faiss", bf);
    keep_max("memory_vs_hnswlib", mh);
    char rbuf[512];
    std::snprintf(rbuf, sizeof rbuf,
                  "{\"qps_r95_vs_hnswlib\":%.3f,\"qps_r99_vs_hnswlib\":%.3f,\"build_s_vs_hnswlib\":%.3f,"
                  "\"qps_r95_vs_faiss\":%.3f,\"build_s_vs_faiss\":%.3f,\"memory_vs_hnswlib\":%.3f}",
                  r95h, r99h, bh, r95f, bf, mh);
    std::fprintf(stderr, "  ratios  %s\n", rbuf);
    datasets += std::string(datasets.size() > 1 ? "," : "") + "{\"name\":\"" + d.name + "\",\"n\":" + std::to_string(d.n) +
                ",\"dim\":" + std::to_string(d.dim) + ",\"queries\":" + std::to_string(d.nq) +
                ",\"ours\":" + lib_json(ours) + ",\"hnswlib\":" + lib_json(hl) +
                ",\"faiss\":" + lib_json(fa) + ",\"ratios\":" + rbuf + "}";
  }
  datasets += "]";
  std::string ratios = "{";
  bool first = true;
  for (const char* k : {"qps_r95_vs_hnswlib", "qps_r99_vs_hnswlib", "build_s_vs_hnswlib",
                        "qps_r95_vs_faiss", "build_s_vs_faiss", "memory_vs_hnswlib"}) {
    char b[96];
    std::snprintf(b, sizeof b, "%s\"%s\":%.3f", first ? "" : ",", k, worst[k]);
    ratios += b;
    first = false;
  }
  ratios += "}";
  std::printf("{\"bench\":\"hnsw\",\"quick\":%s,\"kernels\":\"%s\",\"threads\":%d,\"m\":%zu,"
              "\"ef_construction\":%zu,\"k\":10,\"datasets\":%s,\"ratios\":%s}\n",
              quick ? "true" : "false", fenwix::vec::kernel_isa(), threads, m, efc,
              datasets.c_str(), ratios.c_str());
  return 0;
}
