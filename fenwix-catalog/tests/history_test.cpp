// What commits and listings cost on a table with a long history: requests
// counted through a store wrapper, manifests kept by path for the process,
// and carried manifests merged into one.
#include <sys/wait.h>
#include <unistd.h>

#include <map>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "commit_test_util.h"
#include "fenwix/catalog/hadoop_catalog.h"
#include "fenwix/catalog/listing.h"
#include "fenwix/catalog/manifest_cache.h"
#include "fenwix/catalog/manifest_list.h"
#include "fenwix/store/counting_store.h"

namespace fenwix::catalog {
namespace {

using testing::entry;
using testing::paths_of;

class HistoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clear_manifest_cache();
    counting_ = std::make_shared<store::CountingStore>(std::make_shared<store::LocalStore>(dir_.path()));
    cat_ = HadoopCatalog::open(counting_, dir_.path());
  }
  void TearDown() override { clear_manifest_cache(); }

  void create(std::uint8_t format_version, std::map<std::string, std::string> props = {}) {
    CreateTableRequest req;
    req.policy = testing::test_policy();
    req.format_version = format_version;
    for (auto& [k, v] : props) req.extra_properties[k] = v;
    ASSERT_TRUE(cat_->create_table(ident_, req));
  }

  Result<std::int64_t> append(std::shared_ptr<HadoopCatalog> cat, int n,
                              SnapshotOperation op = SnapshotOperation::Append,
                              std::vector<EqualityDeleteFile> deletes = {}) {
    SnapshotCommit c;
    if (op == SnapshotOperation::Append) c.data_files = {entry(fmt::format("/d/f{}.parquet", n), 1 + n % 3)};
    c.equality_deletes = std::move(deletes);
    c.snapshot_id = 1000 + n;
    c.operation = op;
    c.parent_snapshot_id = cat->load_table(ident_)->current_snapshot_id;
    return cat->commit_snapshot(ident_, std::move(c));
  }

  // The requests of one more append, by operation.
  std::map<std::string, int> one_append(int n) {
    counting_->reset();
    EXPECT_TRUE(append(cat_, n));
    std::map<std::string, int> ops;
    for (const auto& c : counting_->calls()) ++ops[c.op];
    return ops;
  }

  std::vector<ManifestRef> manifests() {
    auto m = cat_->load_raw_metadata(ident_);
    auto list = counting_->get(m->find_snapshot(*m->current_snapshot_id)->manifest_list);
    return *read_manifest_list(list->span());
  }

  testing::TempDir dir_;
  std::shared_ptr<store::CountingStore> counting_;
  std::shared_ptr<HadoopCatalog> cat_;
  TableIdent ident_;
};

// A commit asks nothing per carried manifest (the parent's list records
// their lengths) and lists no directory: the 201st commit makes the same
// requests as the 3rd, from a warm process and from a cold one alike.
TEST_F(HistoryTest, CommitRequestsDoNotGrowWithHistory) {
  create(3);
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(append(cat_, i));
  const auto early = one_append(2);
  clear_manifest_cache();
  const auto early_cold = one_append(3);
  for (int i = 4; i < 200; ++i) ASSERT_TRUE(append(cat_, i));
  const auto late = one_append(200);
  clear_manifest_cache();
  const auto late_cold = one_append(201);
  EXPECT_EQ(late, early);
  EXPECT_EQ(late_cold, early_cold);
  EXPECT_EQ(early.count("size"), 0u);
  EXPECT_EQ(early.count("list"), 0u);
  // A cold process reads the parent's manifest list, and nothing else more.
  int early_n = 0, cold_n = 0;
  for (auto& [op, n] : early) early_n += n;
  for (auto& [op, n] : early_cold) cold_n += n;
  EXPECT_EQ(cold_n, early_n + 1);
  EXPECT_EQ(cat_->list_files(ident_, std::nullopt)->size(), 202u);
}

// The commit learns that a snapshot id is taken by a stored file from its
// create-only write of the data manifest (no probe per commit): it then
// takes another id and leaves the file alone.
TEST_F(HistoryTest, AStoredManifestNameGivesTheCommitAnotherId) {
  create(2);
  const std::string taken = dir_.path() + "/default/table/metadata/1000-m0.avro";
  ASSERT_TRUE(counting_->put(taken, store::Bytes::copy("not ours")));
  auto id = append(cat_, 0);
  ASSERT_TRUE(id) << id.error().to_string();
  EXPECT_NE(*id, 1000);
  EXPECT_EQ(counting_->get(taken)->to_string(), "not ours");
  EXPECT_EQ(paths_of(*cat_->list_files(ident_, std::nullopt)), std::vector<std::string>{"/d/f0.parquet"});
}

// A search's listing after another process's append reads the new manifest
// list (once, for the files and the deletes) and the new manifest only; the
// manifests it read before come from the cache.
TEST_F(HistoryTest, ListingAfterAnotherProcessAppendsReadsOnlyNewManifests) {
  create(2);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(append(cat_, i));
  clear_manifest_cache();
  ASSERT_EQ(cat_->list_files(ident_, std::nullopt)->size(), 5u);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The other process: its own store and catalog, its own cache.
    auto other = HadoopCatalog::open(std::make_shared<store::LocalStore>(dir_.path()), dir_.path());
    ::_exit(append(other, 5) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  counting_->reset();
  // What a search lists the table with: its files and equality deletes.
  auto snap = cat_->load_snapshot(ident_);
  ASSERT_TRUE(snap) << snap.error().to_string();
  const auto* files = &snap->files;
  EXPECT_EQ(files->size(), 6u);
  std::vector<std::string> avro;
  for (const auto& c : counting_->calls())
    if (c.key.ends_with(".avro")) avro.push_back(c.op + " " + c.key.substr(c.key.rfind('/') + 1));
  EXPECT_EQ(avro, (std::vector<std::string>{"get snap-1005-1.avro", "get 1005-m0.avro"}));
  // A second listing of the same snapshot reads no manifest at all.
  counting_->reset();
  ASSERT_TRUE(cat_->list_files(ident_, std::nullopt));
  EXPECT_EQ(counting_->count("get", ".avro"), 0u);
}

// Once the snapshot would hold min-count data manifests, the commit merges
// the carried ones into one manifest of EXISTING entries that keep their
// sequence numbers and snapshot ids; delete manifests are carried apart, and
// listings give the same files (and deletes) before and after.
TEST_F(HistoryTest, SmallManifestsAreMergedKeepingSequenceNumbers) {
  create(2, {{"commit.manifest.min-count-to-merge", "4"}});
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(append(cat_, i));
  EqualityDeleteFile del;
  del.file_path = "/d/del.avro";
  del.equality_ids = {1};
  del.record_count = 1;
  del.file_size_in_bytes = 10;
  ASSERT_TRUE(append(cat_, 2, SnapshotOperation::Delete, {del}));
  // 2 appends + the delete commit's empty data manifest + its delete manifest.
  ASSERT_EQ(manifests().size(), 4u);
  const auto before = *cat_->list_files(ident_, std::nullopt);
  const auto deletes_before = *cat_->list_equality_delete_files(ident_, std::nullopt);

  ASSERT_TRUE(append(cat_, 3));  // 3 carried data manifests + the new one: merged
  auto refs = manifests();
  std::vector<std::string> names;
  for (const auto& r : refs) names.push_back(r.manifest_path.substr(r.manifest_path.rfind('/') + 1));
  EXPECT_EQ(names, (std::vector<std::string>{"1003-m1.avro", "1002-eq-del.avro", "1003-m0.avro"}));
  EXPECT_EQ(refs[0].counts->existing_files, 2);
  EXPECT_EQ(refs[0].counts->added_files, 0);
  EXPECT_EQ(refs[0].min_sequence_number, 1);
  EXPECT_EQ(refs[0].sequence_number, 4);

  auto after = *cat_->list_files(ident_, std::nullopt);
  ASSERT_EQ(after.size(), before.size() + 1);
  for (std::size_t i = 0; i < before.size(); ++i) {
    EXPECT_EQ(after[i].file_path, before[i].file_path);
    EXPECT_EQ(after[i].sequence_number, before[i].sequence_number);
    EXPECT_EQ(after[i].snapshot_id, before[i].snapshot_id);
    EXPECT_EQ(after[i].record_count, before[i].record_count);
    EXPECT_EQ(after[i].centroid_b64, before[i].centroid_b64);
  }
  EXPECT_EQ(after.back().sequence_number, 4);
  const auto deletes_after = *cat_->list_equality_delete_files(ident_, std::nullopt);
  ASSERT_EQ(deletes_after.size(), 1u);
  EXPECT_EQ(deletes_after[0].sequence_number, deletes_before[0].sequence_number);
  // The merged manifest reads back the same from a cold cache.
  clear_manifest_cache();
  EXPECT_EQ(paths_of(*cat_->list_files(ident_, std::nullopt)), paths_of(after));

  // Merging off: manifests accumulate.
  SnapshotCommit c;
  c.data_files = {entry("/d/g.parquet", 1)};
  c.snapshot_id = 2000;
  c.properties["commit.manifest-merge.enabled"] = "false";
  ASSERT_TRUE(cat_->commit_snapshot(ident_, std::move(c)));
  for (int i = 4; i < 8; ++i) ASSERT_TRUE(append(cat_, i));
  EXPECT_EQ(manifests().size(), 8u);
  EXPECT_EQ(cat_->list_files(ident_, std::nullopt)->size(), 8u);
}

}  // namespace
}  // namespace fenwix::catalog
