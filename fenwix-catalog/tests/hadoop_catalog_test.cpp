// The file-system catalog over a local directory: layout, version hint,
// commit lock, conflicts, damaged hints, leftovers of failed commits, drop
// and schema evolution.
#include "fenwix/catalog/hadoop_catalog.h"

#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "commit_test_util.h"
#include "common/log.h"

namespace fenwix::catalog {
namespace {

using common::json::Value;
using testing::contains;
using testing::entry;
using testing::FaultyStore;
using testing::paths_of;

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void spit(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

class HadoopCatalogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = std::make_shared<FaultyStore>(dir_.path());
    cat_ = HadoopCatalog::open(store_, dir_.path() + "//");
    meta_dir_ = dir_.path() + "/default/table/metadata";
  }

  Status create(std::uint8_t format_version = 2) {
    CreateTableRequest req;
    req.policy = testing::test_policy();
    req.format_version = format_version;
    return cat_->create_table(ident_, req);
  }

  Result<std::int64_t> append(std::string path, std::int64_t id,
                              std::optional<std::int64_t> parent = std::nullopt,
                              SnapshotOperation op = SnapshotOperation::Append) {
    SnapshotCommit c;
    c.parent_snapshot_id = parent;
    c.data_files = {entry(std::move(path), 1)};
    c.snapshot_id = id;
    c.operation = op;
    return cat_->commit_snapshot(ident_, std::move(c));
  }

  std::string hint() { return slurp(meta_dir_ + "/version-hint.text"); }
  bool has(const std::string& name) { return std::filesystem::exists(meta_dir_ + "/" + name); }

  testing::TempDir dir_;
  std::shared_ptr<FaultyStore> store_;
  std::shared_ptr<HadoopCatalog> cat_;
  TableIdent ident_;
  std::string meta_dir_;
};

TEST(HadoopCatalogLayout, RootAndKeys) {
  auto store = std::make_shared<store::LocalStore>("/tmp");
  EXPECT_EQ(HadoopCatalog::open(store, "/w//")->root(), "/w");
  auto bare = HadoopCatalog::open(store, "/");
  EXPECT_EQ(bare->root(), "");
  EXPECT_EQ(bare->table_location(TableIdent{}), "default/table");
  auto cat = HadoopCatalog::open(store, "s3://b/w/");
  EXPECT_EQ(cat->metadata_file_path(TableIdent{}, 10), "s3://b/w/default/table/metadata/v10.metadata.json");
  EXPECT_EQ(cat->version_hint_path(TableIdent{}), "s3://b/w/default/table/metadata/version-hint.text");
  EXPECT_EQ(cat->commit_lock_path(TableIdent{}), "s3://b/w/default/table/metadata/.fenwix-commit.lock");
  EXPECT_TRUE(cat->reclaims_retired_files());
  EXPECT_TRUE(cat->supports_deferred_writes());
  // Identifiers become path components and are checked.
  for (const char* bad : {"", ".", "..", "a/b", "a\\b", "x\n"}) {
    auto r = cat->load_table(TableIdent{bad, "t"});
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().is(CoreError::Kind::InvalidArgument)) << bad;
  }
}

TEST_F(HadoopCatalogTest, CreateLoadAndCommit) {
  // Never created: "no such table", naming the table and its location, for
  // every operation that needs the table.
  auto missing = cat_->load_table(ident_);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(is_no_such_table(missing.error()));
  EXPECT_EQ(missing.error().to_string(),
            fmt::format("catalog error: no such table default.table at {}/default/table", dir_.path()));
  EXPECT_TRUE(is_no_such_table(append("/d/x", 1).error()));
  EXPECT_TRUE(is_no_such_table(cat_->list_files(ident_, std::nullopt).error()));
  SchemaChange add;
  add.new_columns.push_back(NewColumn{"x", "string", false, {}, {}, {}});
  EXPECT_TRUE(is_no_such_table(cat_->evolve_schema(ident_, std::move(add)).error()));
  EXPECT_FALSE(is_no_such_table(CoreError::catalog("table default.table already exists")));
  EXPECT_FALSE(is_no_such_table(CoreError::store("no such table default.table at x")));

  ASSERT_TRUE(create());
  EXPECT_TRUE(has("v1.metadata.json"));
  EXPECT_EQ(hint(), "1");
  auto again = create();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().to_string(), "catalog error: table default.table already exists");

  auto loaded = cat_->load_table(ident_);
  ASSERT_TRUE(loaded) << loaded.error().to_string();
  EXPECT_EQ(loaded->location, dir_.path() + "/default/table");
  EXPECT_FALSE(loaded->current_snapshot_id);

  auto s1 = append("/d/a.parquet", 11);
  ASSERT_TRUE(s1) << s1.error().to_string();
  EXPECT_EQ(*s1, 11);
  auto s2 = append("data/b.parquet", 12);
  ASSERT_TRUE(s2);
  EXPECT_EQ(hint(), "3");
  auto files = cat_->list_files(ident_, std::nullopt);
  ASSERT_TRUE(files);
  // Relative paths resolve against the catalog root.
  EXPECT_EQ(paths_of(*files),
            (std::vector<std::string>{"/d/a.parquet", dir_.path() + "/data/b.parquet"}));
  EXPECT_EQ(paths_of(*cat_->list_files(ident_, 11)), std::vector<std::string>{"/d/a.parquet"});

  auto m = cat_->load_raw_metadata(ident_);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->current_snapshot_id, 12);
  ASSERT_EQ(m->metadata_log.size(), 2u);
  EXPECT_EQ(m->metadata_log[1].as_object()->at("metadata-file"),
            Value(meta_dir_ + "/v2.metadata.json"));
  auto snaps = cat_->list_snapshots(ident_);
  ASSERT_TRUE(snaps);
  ASSERT_EQ(snaps->size(), 2u);
  EXPECT_EQ((*snaps)[0].snapshot_id, 11);
  EXPECT_EQ(cat_->list_equality_delete_files(ident_, std::nullopt)->size(), 0u);
}

TEST_F(HadoopCatalogTest, StaleParentsAreRefused) {
  ASSERT_TRUE(create());
  auto s1 = append("/d/a", 1);
  ASSERT_TRUE(s1);
  auto s2 = append("/d/b", 2, *s1);  // parent is current: lands
  ASSERT_TRUE(s2) << s2.error().to_string();
  struct Case {
    SnapshotOperation op;
    std::optional<std::int64_t> parent;
  };
  for (const auto& c : std::vector<Case>{{SnapshotOperation::Overwrite, *s1},
                                        {SnapshotOperation::Replace, std::nullopt},
                                        {SnapshotOperation::Delete, *s1}}) {
    auto r = append("/d/x", 3, c.parent, c.op);
    ASSERT_FALSE(r) << static_cast<int>(c.op);
    EXPECT_TRUE(contains(r.error().to_string(), "commit conflict on table default.table"))
        << r.error().to_string();
  }
  EXPECT_EQ(hint(), "3");
  EXPECT_FALSE(has("3-m0.avro"));
  // An Append is rebased onto whatever is current, with or without a
  // (stale) parent, and the current snapshot becomes its parent.
  ASSERT_TRUE(append("/d/c", 4));
  auto s5 = append("/d/d", 5, *s1);
  ASSERT_TRUE(s5) << s5.error().to_string();
  EXPECT_EQ(paths_of(*cat_->list_files(ident_, std::nullopt)),
            (std::vector<std::string>{"/d/a", "/d/b", "/d/c", "/d/d"}));
  auto m = cat_->load_raw_metadata(ident_);
  EXPECT_EQ(m->find_snapshot(5)->parent_snapshot_id, std::optional<std::int64_t>(4));
  EXPECT_EQ(m->find_snapshot(4)->parent_snapshot_id, std::optional<std::int64_t>(2));
}

TEST_F(HadoopCatalogTest, CommitsAndEvolutionsFromThreadsAllLand) {
  ASSERT_TRUE(create());
  constexpr int kThreads = 4, kEach = 5;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i)
        if (!append(fmt::format("/d/{}-{}", t, i), now_micros())) ++failures;
    });
  // Schema evolutions at the same time: neither kind of change is lost.
  threads.emplace_back([&] {
    for (int i = 0; i < kEach; ++i) {
      SchemaChange ch;
      ch.new_columns.push_back(NewColumn{fmt::format("c{}", i), "long", false, {}, {}, {}});
      if (!cat_->evolve_schema(ident_, std::move(ch))) ++failures;
    }
  });
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(cat_->list_files(ident_, std::nullopt)->size(), std::size_t{kThreads * kEach});
  EXPECT_EQ(hint(), fmt::format("{}", 1 + (kThreads + 1) * kEach));
  auto m = cat_->load_raw_metadata(ident_);
  ASSERT_TRUE(m);
  const Value* current = nullptr;
  for (const auto& sch : m->schemas)
    if (sch.as_object()->at("schema-id") == Value(static_cast<std::uint64_t>(m->current_schema_id)))
      current = &sch;
  ASSERT_NE(current, nullptr);
  const auto& fields = *current->as_object()->at("fields").as_array();
  for (int i = 0; i < kEach; ++i)
    EXPECT_TRUE(std::any_of(fields.begin(), fields.end(), [&](const Value& f) {
      return f.as_object()->at("name") == Value(fmt::format("c{}", i));
    })) << "c" << i;
}

TEST_F(HadoopCatalogTest, HeldLockRefusesEveryWriter) {
  ASSERT_TRUE(create());
  cat_->set_commit_lock_wait(std::chrono::milliseconds(0));
  // Another catalog object (or process) holds the lock.
  store::LocalStore other(dir_.path());
  ASSERT_TRUE(*other.lock(meta_dir_ + "/.fenwix-commit.lock"));
  const std::string busy = "catalog error: table default.table is being committed by another process";
  auto c = append("/d/a", 1);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().to_string(), busy);
  SchemaChange ch;
  ch.new_columns.push_back(NewColumn{"x", "string", false, {}, {}, {}});
  EXPECT_EQ(cat_->evolve_schema(ident_, std::move(ch)).error().to_string(), busy);
  EXPECT_EQ(cat_->drop_table(ident_).error().to_string(), busy);
  EXPECT_FALSE(has("1-m0.avro"));
  EXPECT_EQ(hint(), "1");
  ASSERT_TRUE(other.unlock(meta_dir_ + "/.fenwix-commit.lock"));
  EXPECT_TRUE(append("/d/a", 1));
}

TEST_F(HadoopCatalogTest, BusyLockIsWaitedForUpToTheBound) {
  ASSERT_TRUE(create());
  store::LocalStore other(dir_.path());
  const std::string key = meta_dir_ + "/.fenwix-commit.lock";
  // Held for longer than the bound: refused, after about the bound.
  ASSERT_TRUE(*other.lock(key));
  cat_->set_commit_lock_wait(std::chrono::milliseconds(300));
  const auto t0 = std::chrono::steady_clock::now();
  auto r = append("/d/a", 1);
  const auto waited = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(r);
  EXPECT_TRUE(contains(r.error().to_string(), "is being committed by another process"));
  EXPECT_GE(waited, std::chrono::milliseconds(300));
  // Released while the commit waits: the commit lands.
  cat_->set_commit_lock_wait(std::chrono::seconds(60));
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_TRUE(other.unlock(key));
  });
  auto w = append("/d/b", 2);
  releaser.join();
  ASSERT_TRUE(w) << w.error().to_string();
  EXPECT_EQ(paths_of(*cat_->list_files(ident_, std::nullopt)), std::vector<std::string>{"/d/b"});
}

TEST_F(HadoopCatalogTest, FailedCommitReleasesTheLockAndKeepsTheVersion) {
  ASSERT_TRUE(create());
  store_->fail_if = [](auto op, auto key) { return op == "put" && contains(key, "snap-"); };
  ASSERT_FALSE(append("/d/a", 1));
  EXPECT_EQ(hint(), "1");
  store_->fail_if = [](auto, auto) { return false; };
  ASSERT_TRUE(append("/d/b", 2));
  EXPECT_EQ(hint(), "2");
  EXPECT_EQ(paths_of(*cat_->list_files(ident_, std::nullopt)), std::vector<std::string>{"/d/b"});
}

TEST_F(HadoopCatalogTest, LostLeaseWritesNoNewVersion) {
  ASSERT_TRUE(create());
  store_->lose_lock = true;
  auto r = append("/d/a", 1);
  ASSERT_FALSE(r);
  EXPECT_TRUE(contains(r.error().to_string(), "commit lock of table default.table was lost"))
      << r.error().to_string();
  EXPECT_FALSE(has("v2.metadata.json"));
  EXPECT_EQ(hint(), "1");
  store_->lose_lock = false;
  ASSERT_TRUE(append("/d/b", 2));
  EXPECT_EQ(paths_of(*cat_->list_files(ident_, std::nullopt)), std::vector<std::string>{"/d/b"});
}

TEST_F(HadoopCatalogTest, NoVersionAboveTheHintOutlivesTheNextCommit) {
  ASSERT_TRUE(create());
  // A failed hint write removes its own version file before it reports.
  store_->fail_if = [](auto op, auto key) { return op == "put" && contains(key, "version-hint"); };
  ASSERT_FALSE(append("/d/a", 1));
  store_->fail_if = [](auto, auto) { return false; };
  EXPECT_EQ(hint(), "1");
  EXPECT_FALSE(has("v2.metadata.json"));

  // When that removal fails too (or the process died between the version
  // and the hint), the next commit removes what lies above the hint.
  store_->fail_if = [](auto op, auto key) {
    return (op == "put" && contains(key, "version-hint")) || op == "delete";
  };
  ASSERT_FALSE(append("/d/a", 1));
  store_->fail_if = [](auto, auto) { return false; };
  ASSERT_TRUE(has("v2.metadata.json"));
  spit(meta_dir_ + "/v7.metadata.json", slurp(meta_dir_ + "/v1.metadata.json"));
  // Temporary files of interrupted writes: only the stale one goes.
  const std::string stale = meta_dir_ + "/.fenwix-tmp-1-2-old", fresh = meta_dir_ + "/.fenwix-tmp-1-3-new";
  spit(stale, "x");
  spit(fresh, "y");
  std::filesystem::last_write_time(stale, std::filesystem::file_time_type::clock::now() - std::chrono::hours(2));
  ASSERT_TRUE(append("/d/b", 2));
  EXPECT_EQ(hint(), "2");
  EXPECT_FALSE(has("v7.metadata.json"));
  EXPECT_FALSE(std::filesystem::exists(stale));
  EXPECT_TRUE(std::filesystem::exists(fresh));
  EXPECT_EQ(paths_of(*cat_->list_files(ident_, std::nullopt)), std::vector<std::string>{"/d/b"});
  // The version the hint names is the commit that reported success.
  EXPECT_EQ(cat_->load_raw_metadata(ident_)->current_snapshot_id, std::optional<std::int64_t>(2));

  // A table created again after a drop starts at version 1.
  ASSERT_TRUE(cat_->drop_table(ident_));
  ASSERT_TRUE(create());
  EXPECT_EQ(hint(), "1");
  EXPECT_FALSE(has("v2.metadata.json"));
}

TEST_F(HadoopCatalogTest, HintTexts) {
  ASSERT_TRUE(create());
  const std::string v1 = slurp(meta_dir_ + "/v1.metadata.json");
  spit(meta_dir_ + "/v12.metadata.json", v1);
  spit(meta_dir_ + "/v9.metadata.json", v1);
  for (const char* text : {" 12\n", "+12", "\xE3\x80\x80" "12\t"}) {
    spit(meta_dir_ + "/version-hint.text", text);
    auto n = cat_->read_current_version(ident_);
    ASSERT_TRUE(n) << text;
    EXPECT_EQ(*n, 12u) << text;
  }
  ASSERT_TRUE(append("/d/a", 1));
  EXPECT_TRUE(has("v13.metadata.json"));
  EXPECT_EQ(hint(), "13");

  // Version 9 -> 10: the number is decimal, without leading zeros.
  spit(meta_dir_ + "/version-hint.text", "9");
  ASSERT_TRUE(append("/d/b", 2));
  EXPECT_TRUE(has("v10.metadata.json"));
  EXPECT_EQ(hint(), "10");
}

TEST_F(HadoopCatalogTest, DamagedHintIsNeverReadAsNoTable) {
  ASSERT_TRUE(create());
  ASSERT_TRUE(append("/d/a", 1));  // v2
  common::log::CaptureSink logs;
  for (const char* text : {"", "abc", "0", "-1", "+", "+-1", "1 2", "99999999999", "\xFF"}) {
    spit(meta_dir_ + "/version-hint.text", text);
    auto n = cat_->read_current_version(ident_);
    ASSERT_TRUE(n) << text;
    EXPECT_EQ(*n, 2u) << "recovered from the newest metadata file";
    auto c = create();
    ASSERT_FALSE(c);
    EXPECT_TRUE(contains(c.error().to_string(), "already exists"));
  }
  EXPECT_TRUE(logs.contains(common::log::Level::Warn, "version hint of table default.table is damaged"));
  // A commit over a damaged hint continues the history.
  ASSERT_TRUE(append("/d/b", 2));
  EXPECT_EQ(hint(), "3");
  EXPECT_EQ(cat_->list_files(ident_, std::nullopt)->size(), 2u);

  // Damaged and no metadata file at all: an error, not "no table".
  std::filesystem::remove(meta_dir_ + "/v1.metadata.json");
  std::filesystem::remove(meta_dir_ + "/v2.metadata.json");
  std::filesystem::remove(meta_dir_ + "/v3.metadata.json");
  spit(meta_dir_ + "/version-hint.text", "x");
  EXPECT_FALSE(cat_->read_current_version(ident_));
  EXPECT_FALSE(create());
  // An unreadable hint is an error as well.
  store_->fail_if = [](auto op, auto key) { return op == "get" && contains(key, "version-hint"); };
  EXPECT_FALSE(cat_->read_current_version(ident_));
  store_->fail_if = [](auto, auto) { return false; };

  // None of the ways a load can fail on an existing table reads as "no
  // such table" (a writer would create the table over its history).
  struct Case {
    const char* what;
    std::function<void()> damage;
  };
  const std::vector<Case> cases = {
      {"damaged hint, no metadata", [&] { spit(meta_dir_ + "/version-hint.text", "x"); }},
      {"hint names a missing version", [&] { spit(meta_dir_ + "/version-hint.text", "7"); }},
      {"metadata not JSON",
       [&] {
         spit(meta_dir_ + "/version-hint.text", "1");
         spit(meta_dir_ + "/v1.metadata.json", "{");
       }},
      {"store error on the hint",
       [&] {
         store_->fail_if = [](auto op, auto key) { return contains(key, "version-hint") && op != "list"; };
       }},
      {"store error on the metadata",
       [&] { store_->fail_if = [](auto op, auto key) { return op == "get" && contains(key, ".metadata.json"); }; }},
  };
  for (const auto& c : cases) {
    c.damage();
    auto r = cat_->load_table(ident_);
    ASSERT_FALSE(r) << c.what;
    EXPECT_FALSE(is_no_such_table(r.error())) << c.what << ": " << r.error().to_string();
    store_->fail_if = [](auto, auto) { return false; };
  }
}

TEST_F(HadoopCatalogTest, MetadataThatIsNotUtf8) {
  ASSERT_TRUE(create());
  struct Case {
    std::string bytes, text;
  };
  for (const auto& c : std::vector<Case>{
           {std::string("{\"a\xFF"), "catalog error: invalid utf-8 sequence of 1 bytes from index 3"},
           {std::string("ab\xE2\x82"), "catalog error: incomplete utf-8 byte sequence from index 2"},
           {std::string("ab\xE2\x28"), "catalog error: invalid utf-8 sequence of 1 bytes from index 2"},
           {std::string("ab\xF0\x9F\x28"), "catalog error: invalid utf-8 sequence of 2 bytes from index 2"},
           {std::string("ab\xF0\x9F\x98"), "catalog error: incomplete utf-8 byte sequence from index 2"},
           {std::string("ab\xF0\x9F\x98\x28"), "catalog error: invalid utf-8 sequence of 3 bytes from index 2"},
           // Overlong forms, encoded surrogates and code points past U+10FFFF
           // fail at their second byte.
           {std::string("ab\xC0\x80"), "catalog error: invalid utf-8 sequence of 1 bytes from index 2"},
           {std::string("ab\xE0\x80\x80"), "catalog error: invalid utf-8 sequence of 1 bytes from index 2"},
           {std::string("ab\xED\xA0\x80"), "catalog error: invalid utf-8 sequence of 1 bytes from index 2"},
           {std::string("ab\xF4\x90\x80\x80"), "catalog error: invalid utf-8 sequence of 1 bytes from index 2"},
           {std::string("ab\x80"), "catalog error: invalid utf-8 sequence of 1 bytes from index 2"},
       }) {
    spit(meta_dir_ + "/v1.metadata.json", c.bytes);
    auto r = cat_->load_table(ident_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), c.text);
  }
}

TEST_F(HadoopCatalogTest, DropTable) {
  ASSERT_TRUE(cat_->drop_table(ident_));  // absent: nothing to do
  EXPECT_FALSE(std::filesystem::exists(meta_dir_));
  ASSERT_TRUE(create());
  ASSERT_TRUE(append("/d/a", 1));
  ASSERT_TRUE(append("/d/b", 2));
  ASSERT_TRUE(cat_->drop_table(ident_));
  // Every version goes: with the hint gone, a version left behind would be
  // read as the table again.
  for (const char* name : {"v1.metadata.json", "v2.metadata.json", "v3.metadata.json", "version-hint.text"})
    EXPECT_FALSE(has(name)) << name;
  EXPECT_EQ(*cat_->read_current_version(ident_), 0u);
  EXPECT_TRUE(is_no_such_table(cat_->load_table(ident_).error()));
  ASSERT_TRUE(create());
  EXPECT_EQ(hint(), "1");
  EXPECT_TRUE(cat_->list_files(ident_, std::nullopt)->empty());
}

TEST_F(HadoopCatalogTest, MissingHintIsRecoveredFromTheNewestVersion) {
  ASSERT_TRUE(create());
  ASSERT_TRUE(append("/d/a", 1));
  ASSERT_TRUE(append("/d/b", 2));  // v3
  const std::string uuid = cat_->load_raw_metadata(ident_)->table_uuid;
  std::filesystem::remove(meta_dir_ + "/version-hint.text");
  common::log::CaptureSink logs;
  EXPECT_EQ(*cat_->read_current_version(ident_), 3u);
  EXPECT_TRUE(logs.contains(common::log::Level::Warn, "version hint of table default.table is missing"));
  EXPECT_EQ(paths_of(*cat_->list_files(ident_, std::nullopt)), (std::vector<std::string>{"/d/a", "/d/b"}));
  auto c = create();
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().to_string(), "catalog error: table default.table already exists");
  // The next commit continues the same table and writes the hint again.
  ASSERT_TRUE(append("/d/c", 3));
  EXPECT_EQ(hint(), "4");
  auto m = cat_->load_raw_metadata(ident_);
  EXPECT_EQ(m->table_uuid, uuid);
  EXPECT_EQ(m->snapshots.size(), 3u);
}

TEST_F(HadoopCatalogTest, DamagedMetadataIsRefusedAndNeverWrittenBack) {
  ASSERT_TRUE(create());
  ASSERT_TRUE(append("/d/a", 1));  // v2
  const std::string v2 = slurp(meta_dir_ + "/v2.metadata.json");
  struct Case {
    const char* from;
    const char* to;
    const char* error;
  };
  const Case cases[] = {
      {"\"format-version\": 2", "\"format-version\": 4", "unsupported format version: 4"},
      {"\"current-schema-id\": 0", "\"current-schema-id\": 9",
       "catalog error: current schema not found in metadata"},
  };
  for (const auto& c : cases) {
    std::string doc = v2;
    ASSERT_NE(doc.find(c.from), std::string::npos) << c.from;
    doc.replace(doc.find(c.from), std::string_view(c.from).size(), c.to);
    spit(meta_dir_ + "/v2.metadata.json", doc);
    EXPECT_EQ(cat_->load_table(ident_).error().to_string(), c.error);
    EXPECT_EQ(append("/d/b", 2).error().to_string(), c.error);
    SchemaChange add;
    add.new_columns.push_back(NewColumn{"x", "string", false, {}, {}, {}});
    EXPECT_EQ(cat_->evolve_schema(ident_, std::move(add)).error().to_string(), c.error);
    EXPECT_EQ(hint(), "2");
    EXPECT_FALSE(has("v3.metadata.json"));
  }
}

TEST_F(HadoopCatalogTest, EvolveSchema) {
  ASSERT_TRUE(create(3));
  auto before = cat_->load_raw_metadata(ident_);
  ASSERT_TRUE(before);
  common::log::CaptureSink logs;

  SchemaChange first;
  first.new_columns.push_back(NewColumn{"t0", "string", false, {}, {}, {}});
  auto id = cat_->evolve_schema(ident_, std::move(first));
  ASSERT_TRUE(id) << id.error().to_string();
  EXPECT_EQ(*id, before->current_schema_id + 1);

  SchemaChange add;
  add.new_columns.push_back(NewColumn{"x", "long", false, {}, Value(std::uint64_t{0}), {}});
  add.new_columns.push_back(NewColumn{"y", "string", false, {}, {}, std::string("doc")});
  add.properties["k"] = "v";
  auto id2 = cat_->evolve_schema(ident_, std::move(add));
  ASSERT_TRUE(id2);
  auto m = cat_->load_raw_metadata(ident_);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->current_schema_id, *id2);
  EXPECT_EQ(m->schemas.size(), before->schemas.size() + 2);
  EXPECT_EQ(m->last_column_id, before->last_column_id + 3);
  EXPECT_EQ(m->properties.at("k"), "v");
  const auto& fields = *m->schemas.back().as_object()->at("fields").as_array();
  const auto& x = *fields[fields.size() - 2].as_object();
  EXPECT_EQ(x.at("id"), Value(static_cast<std::uint64_t>(before->last_column_id + 2)));
  EXPECT_EQ(x.at("initial-default"), Value(std::uint64_t{0}));
  EXPECT_EQ(x.at("write-default"), Value(std::uint64_t{0}));
  EXPECT_EQ(fields.back().as_object()->at("doc"), Value(std::string("doc")));
  EXPECT_TRUE(logs.contains(common::log::Level::Info,
                            fmt::format("fenwix: schema evolved \u2014 table=default/table, new "
                                        "schema-id={}, last-column-id={}",
                                        *id2, m->last_column_id)));

  // Refused changes write nothing.
  const std::string h = hint();
  SchemaChange clash;
  clash.new_columns.push_back(NewColumn{"x", "long", false, {}, {}, {}});
  EXPECT_TRUE(cat_->evolve_schema(ident_, std::move(clash)).error().is(CoreError::Kind::InvalidArgument));
  SchemaChange required;
  required.new_columns.push_back(NewColumn{"z", "long", true, {}, {}, {}});
  EXPECT_TRUE(cat_->evolve_schema(ident_, std::move(required)).error().is(CoreError::Kind::InvalidArgument));
  SchemaChange missing;
  missing.renames.push_back({"no_such_column", "other"});
  EXPECT_EQ(cat_->evolve_schema(ident_, std::move(missing)).error().to_string(),
            "invalid argument: cannot rename column no_such_column: the table has no such column");
  EXPECT_EQ(hint(), h);

  // The current schema id names no schema.
  std::string doc = slurp(meta_dir_ + "/v" + h + ".metadata.json");
  const std::string key = fmt::format("\"current-schema-id\": {}", *id2);
  ASSERT_NE(doc.find(key), std::string::npos);
  doc.replace(doc.find(key), key.size(), "\"current-schema-id\": 77");
  spit(meta_dir_ + "/v" + h + ".metadata.json", doc);
  auto none = cat_->evolve_schema(ident_, SchemaChange{});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().to_string(), "catalog error: current schema not found in metadata");
  EXPECT_EQ(hint(), h);
}

}  // namespace
}  // namespace fenwix::catalog
