// Fixed costs a small module call pays before it does any real work, each
// beside the system primitive it wraps:
//   runtime_idle        make and drop a Runtime that runs nothing
//   runtime_one_io      ... that runs one job on its I/O pool
//     vs thread_baseline  std::thread start + join
//   background_task     spawn one background task and shut down
//   semaphore           uncontended acquire + release
//   window_per_item     ordered_window over trivial items, per item
//   local_get_4k        LocalStore::get of a 4 KiB file
//     vs raw_read_4k      open + read + close of the same file by path
//   local_put_4k        atomic LocalStore::put (temp file, fsync, rename)
//     vs raw_write_4k     open(O_TRUNC) + write + close, no fsync
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "fenwix/runtime/runtime.h"
#include "fenwix/store/local_store.h"

using namespace fenwix;
using Clock = std::chrono::steady_clock;

namespace {

// Median nanoseconds per call over `rounds` rounds of `iters` calls.
double measure(int rounds, int iters, const std::function<void()>& fn) {
  std::vector<double> per;
  for (int r = 0; r < rounds; ++r) {
    auto t0 = Clock::now();
    for (int i = 0; i < iters; ++i) fn();
    auto ns = std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
    per.push_back(ns / iters);
  }
  std::sort(per.begin(), per.end());
  return per[per.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  bool quick = false;
  for (int i = 1; i < argc; ++i)
    if (std::string(argv[i]) == "--quick") quick = true;
  const int rounds = quick ? 5 : 11;
  const int n = quick ? 200 : 2000;

  char tmpl[] = "/tmp/fenwix-bench-runtime-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  std::string dir = tmpl;

  double runtime_idle = measure(rounds, n, [] { runtime::Runtime rt; });
  double runtime_one_io = measure(rounds, n / 4, [] {
    runtime::Runtime rt;
    rt.io().submit([] { return 1; }).get();
  });
  double thread_baseline = measure(rounds, n / 4, [] { std::thread([] {}).join(); });
  double background = measure(rounds, n / 4, [] {
    runtime::Runtime rt;
    rt.spawn_background("b", [](std::stop_token) {});
  });
  runtime::Semaphore sem(32);
  double semaphore = measure(rounds, n * 50, [&] { auto p = sem.acquire(3); });

  runtime::ThreadPool pool("bench", 32);
  const std::size_t items = 256;
  double window = measure(rounds, std::max(1, n / 50), [&] {
    auto r = runtime::ordered_window(
        pool, 32, items,
        [](std::size_t i, std::stop_token) -> std::expected<int, int> { return static_cast<int>(i); },
        [](std::size_t, int) -> std::expected<void, int> { return {}; });
    (void)r;
  }) / items;

  store::LocalStore ls(dir);
  std::string data(4096, 'x');
  (void)ls.put("t/metadata/f.bin", store::Bytes::copy(data));
  std::string path = dir + "/t/metadata/f.bin";
  double local_get = measure(rounds, n, [&] { (void)ls.get("t/metadata/f.bin"); });
  double raw_read = measure(rounds, n, [&] {
    char buf[8192];
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    (void)!::read(fd, buf, sizeof buf);
    ::close(fd);
  });
  double local_put = measure(rounds, std::max(1, n / 20), [&] {
    (void)ls.put("t/metadata/g.bin", store::Bytes::copy(data));
  });
  std::string gpath = dir + "/t/metadata/h.bin";
  double raw_write = measure(rounds, std::max(1, n / 20), [&] {
    int fd = ::open(gpath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    (void)!::write(fd, data.data(), data.size());
    ::close(fd);
  });
  std::filesystem::remove_all(dir);

  fmt::print("runtime idle          {:10.0f} ns\n", runtime_idle);
  fmt::print("runtime + one io job  {:10.0f} ns   std::thread start+join {:10.0f} ns\n",
             runtime_one_io, thread_baseline);
  fmt::print("background task       {:10.0f} ns\n", background);
  fmt::print("semaphore acq+rel     {:10.0f} ns\n", semaphore);
  fmt::print("ordered window/item   {:10.0f} ns\n", window);
  fmt::print("LocalStore get 4 KiB  {:10.0f} ns   raw open+read {:10.0f} ns\n", local_get, raw_read);
  fmt::print("LocalStore put 4 KiB  {:10.0f} ns   raw write (no fsync) {:10.0f} ns\n", local_put,
             raw_write);
  fmt::print(
      "{{\"bench\":\"runtime\",\"quick\":{},\"runtime_idle_ns\":{:.0f},\"runtime_one_io_ns\":{:.0f},"
      "\"thread_baseline_ns\":{:.0f},\"runtime_one_io_vs_thread\":{:.2f},\"background_task_ns\":{:.0f},"
      "\"semaphore_ns\":{:.0f},\"window_per_item_ns\":{:.0f},\"local_get_4k_ns\":{:.0f},"
      "\"raw_read_4k_ns\":{:.0f},\"local_get_vs_raw\":{:.2f},\"local_put_4k_ns\":{:.0f},"
      "\"raw_write_4k_ns\":{:.0f},\"local_put_vs_raw\":{:.2f}}}\n",
      quick, runtime_idle, runtime_one_io, thread_baseline, runtime_one_io / thread_baseline,
      background, semaphore, window, local_get, raw_read, local_get / raw_read, local_put,
      raw_write, local_put / raw_write);
  return 0;
}
