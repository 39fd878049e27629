// The runner: Google Benchmark's console output, then one JSON object on
// the last line with every benchmark's nanoseconds per iteration. --quick
// runs each benchmark for a short minimum time.
#include <benchmark/benchmark.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace {

class Collect : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs)
      if (!r.error_occurred) ns_[r.benchmark_name()] = r.GetAdjustedRealTime();
  }
  std::string json() const {
    std::string out = "{\"benchmark\": \"engine_micro\", \"ns_per_iteration\": {";
    bool first = true;
    for (const auto& [name, ns] : ns_) {
      out += fmt::format("{}\"{}\": {:.2f}", first ? "" : ", ", name, ns);
      first = false;
    }
    return out + "}}";
  }

 private:
  std::map<std::string, double> ns_;
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> args;
  std::string quick_time = "--benchmark_min_time=0.02";
  for (int i = 0; i < argc; ++i) {
    if (std::strcmp(argv[i], "--quick") == 0) {
      args.push_back(quick_time.data());
    } else {
      args.push_back(argv[i]);
    }
  }
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  Collect reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  fmt::print("{}\n", reporter.json());
  return 0;
}
