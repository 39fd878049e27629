// Small driver over the catalog for the Python tests. ROOT is a directory or
// an object-store URL; the table is default.table below it.
//   fenwix_catalog_tool partition-stats OUT FIELD [KEY:RECORDS:BYTES | -:RECORDS:BYTES]...
//       ("-" stands for an entry without a partition value)
//   fenwix_catalog_tool create ROOT [--format-version N] [--columns NAME:TYPE,...]
//                                   [--partition COLUMN:TYPE]   (identity transform)
//   fenwix_catalog_tool append ROOT PATH:ROWS[:PARTITION]...  one Append snapshot; prints its id
//   fenwix_catalog_tool overwrite ROOT PATH:ROWS|keep...  one Overwrite on top of the current
//       snapshot ("keep" re-lists the current files)
//   fenwix_catalog_tool loop ROOT TAG COUNT [--parent]
//       COUNT Appends of one file ROOT/data/TAG-i.parquet (1 row each); with
//       --parent each names the snapshot it read as its parent. Prints one
//       line per attempt: "landed PATH", "busy" or "conflict".
//   fenwix_catalog_tool delete ROOT COLUMN TYPE FIELD_ID VALUE...  one Delete with an
//       equality-delete file of the values; prints the snapshot id
//   fenwix_catalog_tool files ROOT                   prints the current files, one per line
//   fenwix_catalog_tool rest-drop URI NAMESPACE NAME  drops the table through a REST
//       catalog service (no authentication); prints "ok"
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "fenwix/catalog/data_file_entry.h"
#include "fenwix/catalog/equality_delete.h"
#include "fenwix/catalog/hadoop_catalog.h"
#include "fenwix/catalog/partition_stats.h"
#include "fenwix/catalog/rest_catalog.h"
#include "fenwix/store/from_url.h"
#include "fenwix/store/local_store.h"

namespace {

using namespace fenwix;
using namespace fenwix::catalog;

int usage() {
  std::fprintf(stderr,
               "usage: fenwix_catalog_tool partition-stats OUT FIELD [KEY:RECORDS:BYTES]...\n"
               "       fenwix_catalog_tool create ROOT [--format-version N] [--columns N:T,...] [--partition C:T]\n"
               "       fenwix_catalog_tool append|overwrite ROOT PATH:ROWS[:PARTITION]...\n"
               "       fenwix_catalog_tool loop ROOT TAG COUNT [--parent]\n"
               "       fenwix_catalog_tool delete ROOT COLUMN TYPE FIELD_ID VALUE...\n"
               "       fenwix_catalog_tool files ROOT\n");
  return 2;
}

int report(const CoreError& e) {
  std::fprintf(stderr, "%s\n", e.to_string().c_str());
  return 1;
}

bool write_file(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

int partition_stats(int argc, char** argv) {
  if (argc < 4) return usage();
  std::vector<PartitionStatsInput> in;
  for (int i = 4; i < argc; ++i) {
    std::string a = argv[i];
    auto p2 = a.rfind(':');
    if (p2 == std::string::npos || p2 == 0) return usage();
    auto p1 = a.rfind(':', p2 - 1);
    if (p1 == std::string::npos) return usage();
    PartitionStatsInput e;
    std::string key = a.substr(0, p1);
    if (key != "-") e.partition_value = key;
    e.record_count = std::stoll(a.substr(p1 + 1, p2 - p1 - 1));
    e.file_size_in_bytes = std::stoll(a.substr(p2 + 1));
    in.push_back(std::move(e));
  }
  auto bytes = write_partition_stats_parquet(argv[3], in);
  if (!bytes) return report(bytes.error());
  return write_file(argv[2], *bytes) ? 0 : 1;
}

Result<std::shared_ptr<HadoopCatalog>> open_catalog(const std::string& root) {
  std::shared_ptr<store::Store> st;
  if (store::is_object_store_location(root)) {
    FX_ASSIGN_OR_RETURN(st, store::store_from_url(root));
  } else {
    st = std::make_shared<store::LocalStore>(root);
  }
  return HadoopCatalog::open(std::move(st), root);
}

// An indexed entry; the size is the file's when it exists locally.
DataFileEntry entry_for(const std::string& path, std::uint64_t rows) {
  struct stat sb {};
  const std::uint64_t size = ::stat(path.c_str(), &sb) == 0 ? static_cast<std::uint64_t>(sb.st_size) : 100;
  const float c[2] = {0.0f, 1.0f};
  return DataFileEntry::indexed(path, rows, size, c, 1.0f, "vec", 4, 8, 2, {});
}

int create(int argc, char** argv) {
  if (argc < 3) return usage();
  CreateTableRequest req;
  req.policy = core::VectorStoragePolicy::new_("vec", 2, core::Metric::Euclidean);
  req.policy.keep_raw_for_reranking = false;  // data files of these tests hold no vectors
  for (int i = 3; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    std::string value = argv[i + 1];
    if (flag == "--format-version") {
      req.format_version = static_cast<std::uint8_t>(std::stoi(value));
    } else if (flag == "--partition") {
      std::size_t colon = value.find(':');
      if (colon == std::string::npos) return usage();
      req.policy.partition_fields.push_back(
          core::PartitionDef{value.substr(0, colon), "identity", value.substr(colon + 1)});
    } else if (flag == "--columns") {
      std::size_t at = 0;
      while (at < value.size()) {
        std::size_t comma = value.find(',', at);
        std::string col = value.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
        std::size_t colon = col.find(':');
        if (colon == std::string::npos) return usage();
        req.columns.push_back(TableColumn{col.substr(0, colon), col.substr(colon + 1), false});
        if (comma == std::string::npos) break;
        at = comma + 1;
      }
    } else {
      return usage();
    }
  }
  auto cat = open_catalog(argv[2]);
  if (!cat) return report(cat.error());
  auto st = (*cat)->create_table(TableIdent{}, req);
  return st ? 0 : report(st.error());
}

int commit(int argc, char** argv, SnapshotOperation op) {
  if (argc < 4) return usage();
  auto cat = open_catalog(argv[2]);
  if (!cat) return report(cat.error());
  SnapshotCommit c;
  c.operation = op;
  if (op != SnapshotOperation::Append) {
    auto t = (*cat)->load_table(TableIdent{});
    if (!t) return report(t.error());
    c.parent_snapshot_id = t->current_snapshot_id;
  }
  for (int i = 3; i < argc; ++i) {
    // PATH:ROWS or PATH:ROWS:PARTITION (paths here hold no ':'), or "keep":
    // the current snapshot's files, as listed.
    std::string a = argv[i];
    if (a == "keep") {
      auto files = (*cat)->list_files(TableIdent{}, std::nullopt);
      if (!files) return report(files.error());
      for (auto& f : *files) c.data_files.push_back(std::move(f));
      continue;
    }
    auto c1 = a.find(':');
    if (c1 == std::string::npos) return usage();
    auto c2 = a.find(':', c1 + 1);
    auto e = entry_for(a.substr(0, c1), std::stoull(a.substr(c1 + 1, c2 == std::string::npos ? std::string::npos : c2 - c1 - 1)));
    if (c2 != std::string::npos) e.partition_value = a.substr(c2 + 1);
    c.data_files.push_back(std::move(e));
  }
  c.snapshot_id = now_micros();
  auto id = (*cat)->commit_snapshot(TableIdent{}, std::move(c));
  if (!id) return report(id.error());
  std::printf("%lld\n", static_cast<long long>(*id));
  return 0;
}

int loop(int argc, char** argv) {
  if (argc < 5) return usage();
  const std::string root = argv[2], tag = argv[3];
  const int count = std::atoi(argv[4]);
  const bool with_parent = argc > 5 && std::string(argv[5]) == "--parent";
  auto cat = open_catalog(root);
  if (!cat) return report(cat.error());
  for (int i = 0; i < count; ++i) {
    SnapshotCommit c;
    if (with_parent) {
      auto t = (*cat)->load_table(TableIdent{});
      if (!t) return report(t.error());
      c.parent_snapshot_id = t->current_snapshot_id;
    }
    const std::string path = fmt::format("{}/data/{}-{}.parquet", root, tag, i);
    c.data_files.push_back(entry_for(path, 1));
    c.snapshot_id = now_micros();
    auto id = (*cat)->commit_snapshot(TableIdent{}, std::move(c));
    if (id) {
      std::printf("landed %s\n", path.c_str());
    } else {
      const std::string text = id.error().to_string();
      if (text.find("is being committed by another process") != std::string::npos) {
        std::printf("busy\n");
        ::usleep(500);
      } else if (text.find("commit conflict") != std::string::npos) {
        std::printf("conflict\n");
      } else {
        std::fflush(stdout);
        return report(id.error());
      }
    }
    std::fflush(stdout);
  }
  return 0;
}

int delete_values(int argc, char** argv) {
  if (argc < 7) return usage();
  auto cat = open_catalog(argv[2]);
  if (!cat) return report(cat.error());
  auto t = (*cat)->load_table(TableIdent{});
  if (!t) return report(t.error());
  std::vector<std::string> values(argv + 6, argv + argc);
  auto bytes = write_equality_delete_file(argv[3], std::stoi(argv[5]), argv[4], values);
  if (!bytes) return report(bytes.error());
  SnapshotCommit c;
  c.operation = SnapshotOperation::Delete;
  c.parent_snapshot_id = t->current_snapshot_id;
  c.snapshot_id = now_micros();
  const std::string path = fmt::format("{}/data/eq-del-{}.parquet", t->location, c.snapshot_id);
  EqualityDeleteFile f;
  f.file_path = path;
  f.equality_ids = {std::stoi(argv[5])};
  f.record_count = values.size();
  f.file_size_in_bytes = bytes->size();
  auto put = (*cat)->store()->put(path, store::Bytes::from_vector(std::move(*bytes)));
  if (!put) return report(put.error());
  c.equality_deletes.push_back(std::move(f));
  auto id = (*cat)->commit_snapshot(TableIdent{}, std::move(c));
  if (!id) return report(id.error());
  std::printf("%lld\n", static_cast<long long>(*id));
  return 0;
}

int files(int argc, char** argv) {
  if (argc < 3) return usage();
  auto cat = open_catalog(argv[2]);
  if (!cat) return report(cat.error());
  auto fs = (*cat)->list_files(TableIdent{}, std::nullopt);
  if (!fs) return report(fs.error());
  for (const auto& f : *fs) std::printf("%s\n", f.file_path.c_str());
  return 0;
}

int rest_drop(int argc, char** argv) {
  if (argc != 5) return usage();
  RestCatalogOptions o;
  o.base_uri = argv[2];
  auto cat = RestCatalog::create(std::move(o), std::make_shared<store::LocalStore>("/"),
                                 std::chrono::seconds(30));
  auto r = cat->drop_table(TableIdent{argv[3], argv[4]});
  if (!r) return report(r.error());
  std::printf("ok\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string cmd = argv[1];
  if (cmd == "partition-stats") return partition_stats(argc, argv);
  if (cmd == "create") return create(argc, argv);
  if (cmd == "append") return commit(argc, argv, SnapshotOperation::Append);
  if (cmd == "overwrite") return commit(argc, argv, SnapshotOperation::Overwrite);
  if (cmd == "loop") return loop(argc, argv);
  if (cmd == "files") return files(argc, argv);
  if (cmd == "delete") return delete_values(argc, argv);
  if (cmd == "rest-drop") return rest_drop(argc, argv);
  return usage();
}
