// Commit and listing cost as a table grows to 1, 100 and 1000 data files.
// Every commit is an Append of one file, so the table has as many snapshots
// and data manifests as files, and commit N carries N - 1 manifests: the
// bar is that a commit's cost grows no faster than the manifests it carries.
//
//   bench_commit [--quick] [--dir DIR]
// --quick: one growth run (about ten seconds); otherwise three, median taken.
// The table lives in a fresh directory under DIR (default: the system's
// temporary directory) on the local disk.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "fenwix/catalog/hadoop_catalog.h"
#include "fenwix/store/local_store.h"

namespace {

using namespace fenwix;
using namespace fenwix::catalog;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

[[noreturn]] void die(const CoreError& e) {
  std::fprintf(stderr, "bench_commit: %s\n", e.to_string().c_str());
  std::exit(1);
}

struct Table {
  std::string dir;
  std::shared_ptr<HadoopCatalog> cat;
};

Table fresh_table(const std::string& base) {
  std::string tmpl = base + "/fenwix-bench-commit-XXXXXX";
  Table t{::mkdtemp(tmpl.data()), nullptr};
  t.cat = HadoopCatalog::open(std::make_shared<store::LocalStore>(t.dir), t.dir);
  CreateTableRequest req;
  req.policy = core::VectorStoragePolicy::new_("vec", 8, core::Metric::Cosine);
  req.columns = {TableColumn{"id", "long", false}, TableColumn{"text", "string", false}};
  if (auto st = t.cat->create_table(TableIdent{}, req); !st) die(st.error());
  return t;
}

double commit_one(Table& t, int i) {
  const float c[8] = {1, 0, 0, 0, 0, 0, 0, 0};
  SnapshotCommit commit;
  commit.data_files.push_back(DataFileEntry::indexed(
      fmt::format("{}/default/table/data/part-{:05}.parquet", t.dir, i), 1000, 1 << 20, c, 0.5f,
      "vec", 4096, 65536, 8, {}));
  commit.snapshot_id = now_micros();
  auto t0 = Clock::now();
  auto id = t.cat->commit_snapshot(TableIdent{}, std::move(commit));
  const double s = seconds_since(t0);
  if (!id) die(id.error());
  return s;
}

double list_once(Table& t, std::size_t want) {
  auto t0 = Clock::now();
  auto files = t.cat->list_files(TableIdent{}, std::nullopt);
  const double s = seconds_since(t0);
  if (!files) die(files.error());
  if (files->size() != want) {
    std::fprintf(stderr, "bench_commit: listed %zu files, expected %zu\n", files->size(), want);
    std::exit(1);
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  bool quick = false;
  std::string base = std::filesystem::temp_directory_path().string();
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--quick") quick = true;
    else if (a == "--dir" && i + 1 < argc) base = argv[++i];
    else {
      std::fprintf(stderr, "usage: bench_commit [--quick] [--dir DIR]\n");
      return 2;
    }
  }
  const std::vector<int> points = {1, 100, 1000};
  const int runs = quick ? 1 : 3;
  constexpr int kWindow = 5;  // commits timed around each point
  std::map<int, std::vector<double>> commit_s, list_s;

  for (int run = 0; run < runs; ++run) {
    // The first commit of a table: several fresh tables, one sample each.
    for (int k = 0; k < kWindow; ++k) {
      Table t = fresh_table(base);
      commit_s[1].push_back(commit_one(t, 0));
      list_s[1].push_back(list_once(t, 1));
      std::filesystem::remove_all(t.dir);
    }
    Table t = fresh_table(base);
    for (int n = 1; n <= points.back(); ++n) {
      const double s = commit_one(t, n - 1);
      for (int p : points)
        if (p > 1 && n > p - kWindow && n <= p) commit_s[p].push_back(s);
      if (n > 1 && std::find(points.begin(), points.end(), n) != points.end())
        for (int k = 0; k < kWindow; ++k) list_s[n].push_back(list_once(t, static_cast<std::size_t>(n)));
    }
    std::filesystem::remove_all(t.dir);
  }

  std::string cj, lj;
  for (int p : points) {
    const double c = median(commit_s[p]), l = median(list_s[p]);
    std::fprintf(stderr, "files %5d: commit %8.3f ms (carries %d manifests), list %8.3f ms\n", p,
                 c * 1e3, p - 1, l * 1e3);
    cj += fmt::format("{}\"{}\":{:.6f}", cj.empty() ? "" : ",", p, c);
    lj += fmt::format("{}\"{}\":{:.6f}", lj.empty() ? "" : ",", p, l);
  }
  // Growth of the commit cost against growth of the manifests it carries
  // (a commit always writes one new manifest on top of the carried ones).
  const double growth = median(commit_s[1000]) / std::max(median(commit_s[1]), 1e-9);
  const double manifest_growth = 1000.0 / 1.0;
  std::printf(
      "{\"bench\":\"commit\",\"quick\":%s,\"store\":\"local\",\"commit_s\":{%s},\"list_s\":{%s},"
      "\"commit_growth_1_to_1000\":%.3f,\"manifest_growth_1_to_1000\":%.1f,"
      "\"within_bar\":%s}\n",
      quick ? "true" : "false", cj.c_str(), lj.c_str(), growth, manifest_growth,
      growth <= manifest_growth ? "true" : "false");
  return 0;
}
