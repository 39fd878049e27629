// Small driver over the catalog for the Python tests:
//   fenwix_catalog_tool partition-stats OUT FIELD [KEY:RECORDS:BYTES | -:RECORDS:BYTES]...
// ("-" stands for an entry without a partition value).
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "fenwix/catalog/partition_stats.h"

namespace {

int usage() {
  std::fprintf(stderr, "usage: fenwix_catalog_tool partition-stats OUT FIELD [KEY:RECORDS:BYTES]...\n");
  return 2;
}

bool write_file(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

int partition_stats(int argc, char** argv) {
  if (argc < 4) return usage();
  std::vector<fenwix::catalog::PartitionStatsInput> in;
  for (int i = 4; i < argc; ++i) {
    std::string a = argv[i];
    auto p2 = a.rfind(':');
    auto p1 = a.rfind(':', p2 - 1);
    if (p1 == std::string::npos || p2 == std::string::npos) return usage();
    fenwix::catalog::PartitionStatsInput e;
    std::string key = a.substr(0, p1);
    if (key != "-") e.partition_value = key;
    e.record_count = std::stoll(a.substr(p1 + 1, p2 - p1 - 1));
    e.file_size_in_bytes = std::stoll(a.substr(p2 + 1));
    in.push_back(std::move(e));
  }
  auto bytes = fenwix::catalog::write_partition_stats_parquet(argv[3], in);
  if (!bytes) {
    std::fprintf(stderr, "%s\n", bytes.error().to_string().c_str());
    return 1;
  }
  return write_file(argv[2], *bytes) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  std::string cmd = argv[1];
  if (cmd == "partition-stats") return partition_stats(argc, argv);
  return usage();
}
