// The snapshot commit pipeline and the listing, over a real local directory:
// sequences of commits, row lineage, statistics files, schema updates,
// partition statistics and the failure paths.
#include "fenwix/catalog/commit.h"

#include <gtest/gtest.h>

#include <cstring>

#include "commit_test_util.h"
#include "common/crc32.h"
#include "common/log.h"
#include "fenwix/catalog/deletion_vectors.h"
#include "fenwix/catalog/listing.h"
#include "fenwix/catalog/manifest_cache.h"
#include "fenwix/catalog/manifest_list.h"
#include "fenwix/catalog/new_table.h"

namespace fenwix::catalog {
namespace {

using common::json::Value;
using testing::contains;
using testing::entry;
using testing::FaultyStore;
using testing::paths_of;

class CommitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = std::make_shared<FaultyStore>(dir_.path());
    loc_ = dir_.path() + "/default/table";
  }

  IcebergMetadata new_table(std::uint8_t format_version,
                            std::vector<core::PartitionDef> parts = {},
                            std::vector<TableColumn> columns = {}) {
    auto policy = testing::test_policy();
    auto m = new_table_metadata(loc_, policy, format_version, std::nullopt, parts, columns);
    EXPECT_TRUE(m) << m.error().to_string();
    return *m;
  }

  // Commits and applies; returns the new snapshot id.
  std::int64_t commit(IcebergMetadata& m, SnapshotCommit c) {
    auto r = write_snapshot_files(std::move(c), store_, loc_, dir_.path(), m);
    EXPECT_TRUE(r) << r.error().to_string();
    if (!r) return 0;
    const std::int64_t id = r->snapshot.snapshot_id;
    apply_commit(m, std::move(*r));
    return id;
  }

  SnapshotCommit append(std::vector<DataFileEntry> files, std::int64_t id) {
    SnapshotCommit c;
    c.data_files = std::move(files);
    c.snapshot_id = id;
    c.operation = SnapshotOperation::Append;
    return c;
  }

  std::vector<ManifestRef> manifests(const IcebergMetadata& m) {
    auto bytes = store_->get(m.find_snapshot(*m.current_snapshot_id)->manifest_list);
    EXPECT_TRUE(bytes);
    auto refs = read_manifest_list(bytes->span());
    EXPECT_TRUE(refs);
    return *refs;
  }

  std::vector<std::string> listed(const IcebergMetadata& m,
                                  std::optional<std::int64_t> snap = std::nullopt) {
    auto l = list_data_files(snap, store_, m);
    EXPECT_TRUE(l) << l.error().to_string();
    return l ? paths_of(*l) : std::vector<std::string>{};
  }

  testing::TempDir dir_;
  std::shared_ptr<FaultyStore> store_;
  std::string loc_;
};

TEST_F(CommitTest, SequenceOfOperationsWithRowLineage) {
  IcebergMetadata m = new_table(3);
  m.next_row_id = 100;
  const std::string d = loc_ + "/data/";

  // Append two files of 10 and 5 rows: row ids 100 and 110, next 115.
  const std::int64_t s1 = commit(m, append({entry(d + "a", 10), entry(d + "b", 5)}, 1001));
  EXPECT_EQ(m.next_row_id, 115);
  {
    auto files = list_data_files(std::nullopt, store_, m);
    ASSERT_TRUE(files);
    ASSERT_EQ(files->size(), 2u);
    EXPECT_EQ((*files)[0].first_row_id, 100);
    EXPECT_EQ((*files)[1].first_row_id, 110);
  }
  // Append again, one file already carrying a row id: it keeps it and the
  // count does not advance for it.
  auto kept = entry(d + "c", 7);
  kept.first_row_id = 5;
  const std::int64_t s2 = commit(m, append({kept, entry(d + "e", 3)}, 1002));
  EXPECT_EQ(m.next_row_id, 118);
  {
    auto refs = manifests(m);
    ASSERT_EQ(refs.size(), 2u);
    EXPECT_TRUE(contains(refs[0].manifest_path, "1001-m0.avro"));
    EXPECT_TRUE(contains(refs[1].manifest_path, "1002-m0.avro"));
  }
  EXPECT_EQ(listed(m), (std::vector<std::string>{d + "a", d + "b", d + "c", d + "e"}));

  // Delete with one equality-delete file and no data files: an empty data
  // manifest, the delete manifest, the parent's manifests first.
  SnapshotCommit del;
  del.parent_snapshot_id = s2;
  del.snapshot_id = 1003;
  del.operation = SnapshotOperation::Delete;
  del.equality_deletes.push_back(EqualityDeleteFile{"metadata/eq-del-1.avro", {1}, 2, 50, 0});
  const std::int64_t s3 = commit(m, std::move(del));
  {
    auto refs = manifests(m);
    ASSERT_EQ(refs.size(), 4u);
    EXPECT_TRUE(contains(refs[2].manifest_path, "1003-m0.avro"));
    EXPECT_TRUE(contains(refs[3].manifest_path, "1003-eq-del.avro"));
    EXPECT_EQ(refs[3].content, 1);
    const auto* snap = m.find_snapshot(s3);
    EXPECT_EQ(snap->summary.at("operation"), "delete");
    EXPECT_EQ(snap->summary.at("added-data-files"), "0");
    auto deletes = list_equality_delete_files(std::nullopt, store_, m);
    ASSERT_TRUE(deletes);
    ASSERT_EQ(deletes->size(), 1u);
    // A relative delete path is joined to the table location.
    EXPECT_EQ((*deletes)[0].file_path, loc_ + "/metadata/eq-del-1.avro");
    EXPECT_EQ((*deletes)[0].sequence_number, 3);
  }
  EXPECT_EQ(listed(m).size(), 4u);

  // Overwrite lists exactly its files, but earlier equality deletes keep
  // applying (their manifest is carried).
  SnapshotCommit ow;
  ow.parent_snapshot_id = s3;
  ow.snapshot_id = 1004;
  ow.operation = SnapshotOperation::Overwrite;
  ow.data_files = {entry(d + "compacted", 25)};
  const std::int64_t s4 = commit(m, std::move(ow));
  EXPECT_EQ(listed(m), (std::vector<std::string>{d + "compacted"}));
  EXPECT_EQ(list_equality_delete_files(std::nullopt, store_, m)->size(), 1u);

  // Replace: the same.
  SnapshotCommit rp;
  rp.parent_snapshot_id = s4;
  rp.snapshot_id = 1005;
  rp.operation = SnapshotOperation::Replace;
  rp.data_files = {entry(d + "compacted", 25), entry(d + "f", 1)};
  const std::int64_t s5 = commit(m, std::move(rp));
  EXPECT_EQ(listed(m), (std::vector<std::string>{d + "compacted", d + "f"}));

  // Older snapshots still list their own files.
  EXPECT_EQ(listed(m, s1), (std::vector<std::string>{d + "a", d + "b"}));

  // The metadata records each step.
  EXPECT_EQ(m.snapshots.size(), 5u);
  EXPECT_EQ(m.last_sequence_number, 5);
  EXPECT_EQ(m.current_snapshot_id, s5);
  EXPECT_EQ(m.snapshot_log.size(), 5u);
  const auto* main = m.refs.at("main").as_object();
  ASSERT_NE(main, nullptr);
  EXPECT_EQ(main->at("snapshot-id"), Value(static_cast<std::uint64_t>(s5)));
  EXPECT_EQ(main->at("type"), Value(std::string("branch")));
  EXPECT_EQ(m.find_snapshot(s2)->parent_snapshot_id, s1);  // appended on top of the current one
  EXPECT_EQ(m.find_snapshot(s5)->parent_snapshot_id, s4);
  EXPECT_EQ(m.find_snapshot(s5)->sequence_number, 5);
  EXPECT_EQ(m.find_snapshot(s5)->schema_id, m.current_schema_id);
  // Format 3: one statistics file per snapshot with centroids, named by its
  // summary (the Delete added no file with a centroid).
  EXPECT_TRUE(m.statistics.empty());
  std::size_t named = 0;
  for (const auto& s : m.snapshots) named += s.summary.count(kStatisticsPathSummaryKey);
  EXPECT_EQ(named, 4u);

  // The document written and read back keeps all of it.
  auto text = write_metadata_json(m);
  ASSERT_TRUE(text);
  auto back = parse_metadata_json(*text);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(back->snapshots.size(), 5u);
  // Overwrite and Replace files without row ids got new ones: 118 + 25 + 25 + 1.
  EXPECT_EQ(back->next_row_id, 169);
}

TEST_F(CommitTest, KeptFilesKeepTheirSequenceNumberSoOlderDeletesStillApply) {
  IcebergMetadata m = new_table(2);
  const std::string d = loc_ + "/data/";
  const std::int64_t s1 = commit(m, append({entry(d + "a", 10)}, 2001));
  SnapshotCommit del;
  del.parent_snapshot_id = s1;
  del.snapshot_id = 2002;
  del.operation = SnapshotOperation::Delete;
  del.equality_deletes.push_back(EqualityDeleteFile{"metadata/eq-del-1.avro", {1}, 2, 50, 0});
  const std::int64_t s2 = commit(m, std::move(del));

  // An Overwrite that keeps "a" (as listed) and adds "b".
  auto current = list_data_files(std::nullopt, store_, m);
  ASSERT_TRUE(current);
  ASSERT_EQ(current->size(), 1u);
  EXPECT_EQ((*current)[0].sequence_number, 1);
  SnapshotCommit ow;
  ow.parent_snapshot_id = s2;
  ow.snapshot_id = 2003;
  ow.operation = SnapshotOperation::Overwrite;
  ow.data_files = {(*current)[0], entry(d + "b", 5)};
  commit(m, std::move(ow));

  auto after = list_data_files(std::nullopt, store_, m);
  ASSERT_TRUE(after);
  ASSERT_EQ(after->size(), 2u);
  // "a" is older than the equality delete (sequence 2), so it still applies
  // to it; "b" is newer.
  EXPECT_EQ((*after)[0].file_path, d + "a");
  EXPECT_EQ((*after)[0].sequence_number, 1);
  EXPECT_EQ((*after)[0].snapshot_id, s1);
  EXPECT_EQ((*after)[1].sequence_number, 3);
  auto deletes = list_equality_delete_files(std::nullopt, store_, m);
  ASSERT_TRUE(deletes);
  ASSERT_EQ(deletes->size(), 1u);
  EXPECT_EQ((*deletes)[0].sequence_number, 2);
  // The carried delete manifest keeps its own list record.
  auto refs = manifests(m);
  ASSERT_EQ(refs.size(), 2u);
  EXPECT_EQ(refs[0].content, 1);
  EXPECT_EQ(refs[0].sequence_number, 2);
  EXPECT_EQ(refs[0].added_snapshot_id, s2);
}

// A file rewritten under a new key keeps its rows' positions and our
// vector: the standard vector other readers apply follows it there.
TEST_F(CommitTest, AFileRenamedWithItsOwnVectorGetsAStandardOne) {
  IcebergMetadata m = new_table(3);
  const std::string d = loc_ + "/data/";
  commit(m, append({entry(d + "a", 10), entry(d + "b", 4)}, 3001));
  // Our container of positions 1 and 3: "PFAc", then the portable bitmap.
  const Bytes portable = {0x3A, 0x30, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0, 16, 0, 0, 0, 1, 0, 3, 0};
  Bytes container = {'P', 'F', 'A', 'c'};
  container.insert(container.end(), portable.begin(), portable.end());
  const std::string dvd = loc_ + "/metadata/dv-1.dvd";
  ASSERT_TRUE(store_->put(dvd, store::Bytes::from_vector(container)));
  auto files = list_data_files(std::nullopt, store_, m).value();
  files[0].deletion_vector = DeletionVector{dvd, 4, portable.size(), 2, common::crc32(portable)};

  auto vectors = [&] {
    std::vector<DeletionVectorFile> out;
    for (const auto& r : manifests(m)) {
      if (r.content != 1) continue;
      auto dvs = read_deletion_vector_manifest(store_->get(r.manifest_path)->span()).value();
      EXPECT_TRUE(dvs);
      if (dvs) out.insert(out.end(), dvs->begin(), dvs->end());
    }
    return out;
  };
  auto replace = [&](std::vector<DataFileEntry> listed, std::int64_t id) {
    SnapshotCommit c;
    c.parent_snapshot_id = m.current_snapshot_id;
    c.data_files = std::move(listed);
    c.snapshot_id = id;
    c.operation = SnapshotOperation::Replace;
    return c;
  };
  for (const auto& [path, id] : {std::pair{d + "a", 3002}, std::pair{d + "a-ix-1.parquet", 3003}}) {
    files[0].file_path = path;
    commit(m, replace(files, id));
    const auto got = vectors();
    ASSERT_EQ(got.size(), 1u) << path;  // the vector of the retired key went with it
    EXPECT_EQ(got[0].referenced_data_file, path);
    EXPECT_EQ(got[0].record_count, 2u);
    auto blob = store_->get_range(got[0].file_path, static_cast<std::uint64_t>(got[0].content_offset),
                                  static_cast<std::uint64_t>(got[0].content_offset + got[0].content_size_in_bytes));
    ASSERT_TRUE(blob);
    EXPECT_EQ(Bytes(blob->begin(), blob->end()), deletion_vector_blob(portable, false));
  }
  // A commit that lists the file unchanged writes no vector.
  commit(m, replace(files, 3004));
  EXPECT_EQ(vectors()[0].file_path, loc_ + "/metadata/3003-dv-0.puffin");

  // A damaged container is refused: never an empty vector for others.
  container[container.size() - 2] ^= 1;
  ASSERT_TRUE(store_->put(dvd, store::Bytes::from_vector(container)));
  files[0].file_path = d + "a-ix-2.parquet";
  auto r = write_snapshot_files(replace(files, 3005), store_, loc_, dir_.path(), m);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().to_string().find("is damaged: its CRC-32"), std::string::npos) << r.error().to_string();
}

TEST_F(CommitTest, StatisticsFileCarriesVectorStatsAndBloomFilters) {
  IcebergMetadata m = new_table(3);
  auto c = append({entry("/x/a.parquet", 1), entry("/x/foreign.parquet", 1)}, 77);
  c.data_files[1].centroid_b64.reset();  // a foreign file adds no record
  c.bloom_pairs = {{"/x/a.parquet", {1, 2, 3}}};
  // A table written before the summary named statistics files lists ours;
  // the next commit takes them out of the list, which other readers
  // validate (only the format's own blob types stay).
  IcebergStatisticsRef old_ours{5, loc_ + "/metadata/stats-5.puffin", 1, 1,
                                {BlobRef{"fenwix-vector-stats-v1", 5, 1, {}, 4, 1, {}}}, {}};
  IcebergStatisticsRef theta{6, loc_ + "/metadata/theta.puffin", 1, 1,
                             {BlobRef{"apache-datasketches-theta-v1", 6, 1, {1}, {}, {}, {}}}, {}};
  m.statistics = {old_ours, theta};
  commit(m, std::move(c));
  ASSERT_EQ(m.statistics.size(), 1u);
  EXPECT_EQ(m.statistics[0].statistics_path, theta.statistics_path);
  const std::string path = m.find_snapshot(*m.current_snapshot_id)->summary.at(
      std::string(kStatisticsPathSummaryKey));
  EXPECT_EQ(path, loc_ + "/metadata/stats-77.puffin");
  EXPECT_EQ(current_schema_and_spec(m).statistics_path, path);
  auto bytes = store_->get(path);
  ASSERT_TRUE(bytes);
  {
    // The record's centroid is the entry's, decoded from its base64 text,
    // then its radius (little-endian, after the count and the path).
    const auto rec = bytes->span().subspan(4 + 8 + 8 + 12, 8 + 12);
    const std::uint64_t dim = 2;
    const float values[3] = {1.0f, 2.0f, 0.5f};
    std::vector<std::uint8_t> want(20);
    std::memcpy(want.data(), &dim, 8);
    std::memcpy(want.data() + 8, values, 12);
    EXPECT_EQ(std::vector<std::uint8_t>(rec.begin(), rec.end()), want);
  }
  auto blooms = read_bm25_bloom_blob(bytes->span());
  ASSERT_TRUE(blooms);
  ASSERT_EQ(blooms->size(), 1u);
  EXPECT_EQ((*blooms)[0].filter, (std::vector<std::uint8_t>{1, 2, 3}));

  // Format 2: no statistics file, no row ids, next-row-id untouched.
  IcebergMetadata v2 = new_table(2);
  v2.next_row_id = 9;
  commit(v2, append({entry("/x/b.parquet", 4)}, 78));
  EXPECT_FALSE(current_schema_and_spec(v2).statistics_path);
  EXPECT_EQ(v2.next_row_id, 9);
  auto files = list_data_files(std::nullopt, store_, v2);
  ASSERT_TRUE(files);
  EXPECT_FALSE((*files)[0].first_row_id);
  EXPECT_FALSE(*store_->exists(loc_ + "/metadata/stats-78.puffin"));
}

TEST_F(CommitTest, RelativePathsResolve) {
  struct Case {
    std::string base, path, want;
  };
  const std::vector<Case> cases = {
      {"/warehouse", "data/part-x.parquet", "/warehouse/data/part-x.parquet"},
      {"warehouse", "data/part-x.parquet", "data/part-x.parquet"},
      {"", "data/part-x.parquet", "data/part-x.parquet"},
      {"/warehouse", "/abs/x.parquet", "/abs/x.parquet"},
      {"/warehouse", "s3://bucket/t/data/x.parquet", "s3://bucket/t/data/x.parquet"},
  };
  std::int64_t id = 500;
  for (const auto& c : cases) {
    IcebergMetadata m = new_table(2);
    auto r = write_snapshot_files(append({entry(c.path, 1)}, ++id), store_, loc_, c.base, m);
    ASSERT_TRUE(r) << r.error().to_string();
    apply_commit(m, std::move(*r));
    EXPECT_EQ(listed(m), std::vector<std::string>{c.want}) << c.base << " + " << c.path;
  }
}

TEST_F(CommitTest, TakenSnapshotIdIsNeverOverwritten) {
  IcebergMetadata m = new_table(2);
  commit(m, append({entry("/x/a", 1)}, 42));
  const std::string first_manifest = loc_ + "/metadata/42-m0.avro";
  auto before = store_->get(first_manifest);
  ASSERT_TRUE(before);

  // Same id again (two commits in one microsecond): a new id is used.
  const std::int64_t id2 = commit(m, append({entry("/x/b", 1)}, 42));
  EXPECT_NE(id2, 42);
  EXPECT_GT(id2, 0);
  EXPECT_EQ(*store_->get(first_manifest), *before);
  EXPECT_EQ(listed(m), (std::vector<std::string>{"/x/a", "/x/b"}));
  EXPECT_EQ(listed(m, 42), std::vector<std::string>{"/x/a"});

  // Files left by an unrecorded attempt with that id are not overwritten either.
  IcebergMetadata fresh = new_table(2);
  const std::int64_t id3 = commit(fresh, append({entry("/x/c", 1)}, 42));
  EXPECT_NE(id3, 42);
  EXPECT_EQ(*store_->get(first_manifest), *before);
}

TEST_F(CommitTest, FailuresOfTheCarriedStateFailTheCommit) {
  IcebergMetadata m = new_table(2);
  commit(m, append({entry("/x/a", 1)}, 1));
  struct Case {
    const char* what;
    FaultyStore::Predicate fail;
  };
  const std::vector<Case> cases = {
      {"manifest put", [](auto op, auto key) { return op == "put" && contains(key, "-m0.avro"); }},
      {"manifest list put", [](auto op, auto key) { return op == "put" && contains(key, "snap-"); }},
      {"parent list get", [](auto op, auto key) { return op == "get" && contains(key, "snap-1-1"); }},
  };
  std::int64_t id = 10;
  for (const auto& c : cases) {
    clear_manifest_cache();  // a process that has not read the parent's list
    store_->fail_if = c.fail;
    auto r = write_snapshot_files(append({entry("/x/b", 1)}, ++id), store_, loc_, "", m);
    EXPECT_FALSE(r) << c.what;
    if (!r) {
      EXPECT_TRUE(contains(r.error().to_string(), "injected failure")) << c.what;
    }
  }
  // An unreadable parent list is an error too, not a snapshot without files.
  store_->fail_if = [](auto, auto) { return false; };
  ASSERT_TRUE(store_->put(m.snapshots[0].manifest_list, store::Bytes::copy("not avro")));
  clear_manifest_cache();
  auto r = write_snapshot_files(append({entry("/x/b", 1)}, 99), store_, loc_, "", m);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(CoreError::Kind::Catalog)) << r.error().to_string();
}

TEST_F(CommitTest, LostStatisticsAreOnlyLogged) {
  IcebergMetadata m = new_table(3);
  common::log::CaptureSink logs;
  store_->fail_if = [](auto op, auto key) { return op == "put" && contains(key, ".puffin"); };
  commit(m, append({entry("/x/a", 1)}, 5));
  EXPECT_EQ(m.snapshots.size(), 1u);
  EXPECT_TRUE(m.statistics.empty());
  EXPECT_TRUE(logs.contains(common::log::Level::Warn,
                            "fenwix: Phase F \u2014 failed to write Puffin stats: store error: "
                            "injected failure"));
}

Value field(std::int64_t id, const char* name, Value type = Value(std::string("string"))) {
  Value::Object f;
  f.emplace("id", Value(static_cast<std::uint64_t>(id)));
  f.emplace("name", Value(std::string(name)));
  f.emplace("required", Value(false));
  f.emplace("type", std::move(type));
  return Value(std::move(f));
}

const Value::Array& current_fields(const IcebergMetadata& m) {
  for (const auto& sch : m.schemas)
    if (sch.as_object()->at("schema-id") == Value(static_cast<std::uint64_t>(m.current_schema_id)))
      return *sch.as_object()->at("fields").as_array();
  ADD_FAILURE() << "no current schema";
  static const Value::Array none;
  return none;
}

std::vector<std::pair<std::string, std::int64_t>> names_and_ids(const Value::Array& fields) {
  std::vector<std::pair<std::string, std::int64_t>> out;
  for (const auto& f : fields)
    out.emplace_back(*f.as_object()->at("name").as_string(),
                     static_cast<std::int64_t>(std::get<std::uint64_t>(f.as_object()->at("id").data)));
  return out;
}

TEST_F(CommitTest, WriterSchemaIsMergedIntoTheCurrentOneNeverDroppingColumns) {
  IcebergMetadata m = new_table(2, {}, {TableColumn{"vec", "fixed[8]", false}});
  const std::size_t schemas = m.schemas.size();
  const std::int32_t first_id = m.current_schema_id;
  const auto before = names_and_ids(current_fields(m));  // the vector column
  const std::int32_t last = m.last_column_id;
  ASSERT_EQ(before.size(), 1u);

  // The writer numbers its columns by position; the commit keeps the table's
  // ids and numbers the new columns from the table's last column id.
  auto c = append({entry("/x/a", 1)}, 1);
  c.schema_update = SchemaUpdate{{field(1, "text"), field(2, "tag"), field(3, "vec", Value(std::string("fixed[8]")))}, "[]", 3};
  const std::int64_t s1 = commit(m, std::move(c));
  ASSERT_EQ(m.schemas.size(), schemas + 1);
  EXPECT_NE(m.current_schema_id, first_id);
  EXPECT_EQ(m.find_snapshot(s1)->schema_id, m.current_schema_id);
  auto after = names_and_ids(current_fields(m));
  decltype(after) want = before;
  want.emplace_back("text", last + 1);
  want.emplace_back("tag", last + 2);
  EXPECT_EQ(after, want);
  EXPECT_EQ(m.last_column_id, last + 2);
  auto mapping = common::json::parse(m.properties.at("schema.name-mapping.default"));
  ASSERT_TRUE(mapping);
  EXPECT_EQ(mapping->as_array()->size(), 3u);

  // Restating known columns (even with other ids and in another order) adds nothing.
  const std::int32_t cur = m.current_schema_id;
  auto again = append({entry("/x/b", 1)}, 2);
  again.schema_update = SchemaUpdate{{field(1, "tag"), field(2, "text")}, "[]", 2};
  commit(m, std::move(again));
  EXPECT_EQ(m.schemas.size(), schemas + 1);
  EXPECT_EQ(m.current_schema_id, cur);
  EXPECT_EQ(names_and_ids(current_fields(m)), want);

  // A writer that never saw "tag" (added by another commit since it opened)
  // keeps it; its nested list gets fresh ids after the new column's own.
  Value::Object list;
  list.emplace("type", Value(std::string("list")));
  list.emplace("element-id", Value(std::uint64_t{3}));
  list.emplace("element", Value(std::string("long")));
  list.emplace("element-required", Value(false));
  auto third = append({entry("/x/c", 1)}, 3);
  third.schema_update = SchemaUpdate{{field(1, "text"), field(2, "nums", Value(list))}, "[]", 3};
  commit(m, std::move(third));
  want.emplace_back("nums", last + 3);
  EXPECT_EQ(names_and_ids(current_fields(m)), want);
  const auto& nums = current_fields(m).back().as_object()->at("type");
  EXPECT_EQ(nums.as_object()->at("element-id"), Value(static_cast<std::uint64_t>(last + 4)));
  EXPECT_EQ(m.last_column_id, last + 4);
  EXPECT_EQ(common::json::parse(m.properties.at("schema.name-mapping.default"))->as_array()->size(),
            4u);
}

TEST_F(CommitTest, FilesWhoseFieldIdsTheLandingSchemaGivesOthersAreRefused) {
  // text = 1, and the vector column 2.
  IcebergMetadata m = new_table(2, {}, {TableColumn{"text", "string", false}});
  ASSERT_EQ(m.last_column_id, 2);
  // A writer that opened on this schema numbered its new column q 3 ...
  auto mine = [this](std::int64_t snapshot) {
    auto c = append({entry("/x/w", 1)}, snapshot);
    c.schema_update = SchemaUpdate{{field(1, "text"), field(3, "q")}, "[]", 3};
    c.file_field_ids = {{"text", 1}, {"q", 3}};
    return c;
  };
  // ... fits a table still at that schema ...
  IcebergMetadata same = m;
  commit(same, mine(5));
  EXPECT_EQ(names_and_ids(current_fields(same)),
            (std::vector<std::pair<std::string, std::int64_t>>{{"text", 1}, {"vec", 2}, {"q", 3}}));

  // ... but not one where another commit has added p as 3 meanwhile.
  auto other = append({entry("/x/o", 1)}, 1);
  other.schema_update = SchemaUpdate{{field(1, "text"), field(2, "p")}, "[]", 2};
  commit(m, std::move(other));
  auto r = write_snapshot_files(mine(2), store_, loc_, dir_.path(), m);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(),
            "catalog error: the table's schema changed while the files were written: column 'q' "
            "was written with field id 3, but the table now gives it field id 4; nothing was "
            "committed (write the rows again)");
  EXPECT_FALSE(std::filesystem::exists(loc_ + "/metadata/2-m0.avro")) << "nothing written";

  // A column the landing schema no longer has (renamed meanwhile) is refused too.
  auto renamed = append({entry("/x/r", 1)}, 3);
  renamed.file_field_ids = {{"txt", 1}};
  r = write_snapshot_files(std::move(renamed), store_, loc_, dir_.path(), m);
  ASSERT_FALSE(r);
  EXPECT_TRUE(contains(r.error().to_string(), "column 'txt' was written with field id 1, but the "
                                              "table now has no such column"));
}

TEST_F(CommitTest, CommittedBatchIdsAreRefused) {
  IcebergMetadata m = new_table(2);
  auto a = entry("/x/a", 1);
  a.batch_id = "b1";
  auto b = entry("/x/b", 1);
  b.batch_id = R"(["b2","b3"])";
  commit(m, append({a, b}, 1));
  for (const char* id : {"b1", "b3"}) {
    auto c = append({entry("/x/c", 1)}, 2);
    c.unique_batch_ids = {"zz", id};
    auto r = write_snapshot_files(std::move(c), store_, loc_, dir_.path(), m);
    ASSERT_FALSE(r) << id;
    EXPECT_TRUE(contains(r.error().to_string(), fmt::format("batch id '{}' is already committed", id)))
        << r.error().to_string();
    EXPECT_FALSE(std::filesystem::exists(loc_ + "/metadata/2-m0.avro")) << "nothing written";
  }
  auto c = append({entry("/x/c", 1)}, 2);
  c.unique_batch_ids = {"b4"};
  commit(m, std::move(c));
  EXPECT_EQ(listed(m).size(), 3u);
}

TEST_F(CommitTest, PartitionStatisticsCoverTheWholeSnapshot) {
  IcebergMetadata m = new_table(2, {core::PartitionDef{"region", "identity", "string"}});
  ASSERT_TRUE(current_schema_and_spec(m).partition_spec) << "table should be partitioned";
  auto a = entry("/x/a", 10, 100);
  a.partition_value = "eu";
  auto b = entry("/x/b", 20, 200);
  b.partition_value = "us";
  commit(m, append({a, b}, 1));
  auto c = entry("/x/c", 30, 300);
  c.partition_value = "eu";
  commit(m, append({c}, 2));
  ASSERT_EQ(m.partition_statistics.size(), 2u);
  EXPECT_EQ(m.partition_statistics[1].statistics_path,
            loc_ + "/metadata/partition-stats-2.parquet");
  auto bytes = store_->get(m.partition_statistics[1].statistics_path);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(m.partition_statistics[1].file_size_in_bytes, bytes->size());

  // A carried manifest that cannot be read is left out with a warning.
  clear_manifest_cache();
  common::log::CaptureSink logs;
  store_->fail_if = [](auto op, auto key) { return op == "get" && contains(key, "/1-m0.avro"); };
  auto d = entry("/x/d", 1, 1);
  d.partition_value = "eu";
  commit(m, append({d}, 3));
  EXPECT_EQ(m.partition_statistics.size(), 3u);
  EXPECT_TRUE(logs.contains(common::log::Level::Warn, "fenwix: Phase J \u2014 store get error"));
  EXPECT_TRUE(logs.contains(common::log::Level::Warn, "/1-m0.avro"));
}

TEST(Listing, EdgeCases) {
  testing::TempDir dir;
  auto store = std::make_shared<FaultyStore>(dir.path());
  auto policy = testing::test_policy();
  auto m = new_table_metadata(dir.path() + "/t", policy, 2, std::nullopt, {});
  ASSERT_TRUE(m);
  // No snapshots and no id: empty, without touching the store.
  auto none = list_data_files(std::nullopt, store, *m);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(store->calls, 0);
  // An unknown id.
  auto unknown = list_data_files(5, store, *m);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().to_string(), "catalog error: snapshot 5 not found");
  EXPECT_EQ(list_equality_delete_files(5, store, *m).error().to_string(),
            "catalog error: snapshot 5 not found");

  // A deleted data manifest fails the listing with the store's error.
  SnapshotCommit c;
  c.data_files = {testing::entry("/x/a", 1)};
  c.snapshot_id = 9;
  auto r = write_snapshot_files(std::move(c), store, dir.path() + "/t", "", *m);
  ASSERT_TRUE(r);
  apply_commit(*m, std::move(*r));
  ASSERT_TRUE(store->delete_(dir.path() + "/t/metadata/9-m0.avro"));
  clear_manifest_cache();  // as a process that never read it
  auto gone = list_data_files(std::nullopt, store, *m);
  ASSERT_FALSE(gone);
  EXPECT_FALSE(gone.error().is(CoreError::Kind::Catalog)) << gone.error().to_string();
  // The equality-delete listing never fetches data manifests.
  EXPECT_TRUE(list_equality_delete_files(std::nullopt, store, *m));

  // A manifest of another content kind is passed over without being read.
  SnapshotCommit c2;
  c2.data_files = {testing::entry("/x/b", 1)};
  c2.snapshot_id = 10;
  auto r2 = write_snapshot_files(std::move(c2), store, dir.path() + "/t", "", *m);
  // The parent's list gives the carried manifest's length: the commit does
  // not read it, gone or not.
  ASSERT_TRUE(r2) << r2.error().to_string();
  IcebergMetadata fresh = *new_table_metadata(dir.path() + "/u", policy, 2, std::nullopt, {});
  SnapshotCommit c3;
  c3.data_files = {testing::entry("/x/c", 1)};
  c3.snapshot_id = 11;
  auto r3 = write_snapshot_files(std::move(c3), store, dir.path() + "/u", "", fresh);
  ASSERT_TRUE(r3);
  const std::string list = dir.path() + "/u/metadata/snap-11-1.avro";
  std::vector<ManifestListItem> items = {
      {dir.path() + "/u/metadata/11-m0.avro", 1, 0}, {"/nowhere/other.avro", 1, 2}};
  ASSERT_TRUE(store->delete_(list));
  ASSERT_TRUE(store->put(list, store::Bytes::from_vector(write_manifest_list(items, 11, 1, 1))));
  clear_manifest_cache();
  apply_commit(fresh, std::move(*r3));
  auto listed = list_data_files(std::nullopt, store, fresh);
  ASSERT_TRUE(listed) << listed.error().to_string();
  EXPECT_EQ(paths_of(*listed), std::vector<std::string>{"/x/c"});
  EXPECT_TRUE(list_equality_delete_files(std::nullopt, store, fresh)->empty());
}

}  // namespace
}  // namespace fenwix::catalog
