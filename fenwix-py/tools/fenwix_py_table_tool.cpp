// Commits data-file entries of chosen index states into default.table under
// ROOT (an absolute local path), for the Python tests of info:
//   fenwix_py_table_tool append ROOT KIND:PATH:ROWS:BYTES...
// KIND is ready, failed, indexing or foreign (no centroid: written by
// another engine). Prints the new snapshot id.
#include <cstdio>
#include <string>
#include <vector>

#include "fenwix/catalog/commit.h"
#include "fenwix/catalog/hadoop_catalog.h"
#include "fenwix/store/local_store.h"

using namespace fenwix;

int main(int argc, char** argv) {
  if (argc < 4 || std::string(argv[1]) != "append") {
    std::fprintf(stderr, "usage: fenwix_py_table_tool append ROOT KIND:PATH:ROWS:BYTES...\n");
    return 2;
  }
  const std::string root = argv[2];
  auto store = std::make_shared<store::LocalStore>(root);
  auto cat = catalog::HadoopCatalog::open(store, "file://" + root);
  catalog::SnapshotCommit commit;
  const float centroid[2] = {0.0f, 1.0f};
  for (int i = 3; i < argc; ++i) {
    std::string arg = argv[i];
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (std::size_t p; (p = arg.find(':', start)) != std::string::npos; start = p + 1) {
      parts.push_back(arg.substr(start, p - start));
    }
    parts.push_back(arg.substr(start));
    if (parts.size() != 4) return 2;
    const std::string& kind = parts[0];
    const std::uint64_t rows = std::stoull(parts[2]), bytes = std::stoull(parts[3]);
    catalog::DataFileEntry e;
    if (kind == "indexing") {
      e = catalog::DataFileEntry::deferred(parts[1], rows, bytes, centroid, 1.0f, "embedding", 2);
    } else if (kind == "foreign") {
      e.file_path = parts[1];
      e.record_count = rows;
      e.file_size_in_bytes = bytes;
    } else {
      e = catalog::DataFileEntry::indexed(parts[1], rows, bytes, centroid, 1.0f, "embedding", 4, 8, 2, {});
      if (kind == "failed") {
        e.index_status = catalog::IndexStatus::Failed;
      } else if (kind != "ready") {
        return 2;
      }
    }
    commit.data_files.push_back(std::move(e));
  }
  auto id = cat->commit_snapshot(catalog::TableIdent::new_("default", "table"), std::move(commit));
  if (!id) {
    std::fprintf(stderr, "%s\n", id.error().to_string().c_str());
    return 1;
  }
  std::printf("%lld\n", static_cast<long long>(*id));
  return 0;
}
