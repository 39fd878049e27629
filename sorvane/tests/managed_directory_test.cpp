// The managed directory: the managed list, footers on streamed files, and
// garbage collection.
#include <gtest/gtest.h>

#include <map>

#include "common/log.h"
#include "sorvane/directory/footer.h"
#include "sorvane/directory/managed_directory.h"
#include "sorvane/directory/ram_directory.h"

using namespace sorvane;

namespace {

std::span<const uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// A RamDirectory that counts whole-file writes and syncs, and can be told
// to fail writes of .managed.json or deletes of one path.
struct Probe {
  std::map<std::string, int> atomic_writes;
  int syncs = 0;
  bool fail_managed_save = false;
  std::string undeletable;
};

class ProbeDirectory final : public Directory {
 public:
  ProbeDirectory(RamDirectory inner, std::shared_ptr<Probe> probe) : inner_(std::move(inner)), probe_(std::move(probe)) {}
  std::unique_ptr<Directory> box_clone() const override { return std::make_unique<ProbeDirectory>(inner_, probe_); }
  std::string debug() const override { return "ProbeDirectory"; }
  std::expected<std::shared_ptr<const FileHandle>, OpenReadError> file_handle(std::string_view p) const override {
    return inner_.file_handle(p);
  }
  std::expected<FileSlice, OpenReadError> open_read(std::string_view p) const override { return inner_.open_read(p); }
  std::expected<void, DeleteError> delete_(std::string_view p) const override {
    if (p == probe_->undeletable) return std::unexpected(DeleteError::io(IoError(IoErrorKind::Other, "busy"), std::string(p)));
    return inner_.delete_(p);
  }
  std::expected<bool, OpenReadError> exists(std::string_view p) const override { return inner_.exists(p); }
  std::expected<FileWriter, OpenWriteError> open_write(std::string_view p) const override { return inner_.open_write(p); }
  std::expected<std::vector<uint8_t>, OpenReadError> atomic_read(std::string_view p) const override {
    return inner_.atomic_read(p);
  }
  IoResult<void> atomic_write(std::string_view p, std::span<const uint8_t> data) const override {
    if (p == kManagedFilepath && probe_->fail_managed_save) return io_error(IoErrorKind::Other, "disk full");
    ++probe_->atomic_writes[std::string(p)];
    return inner_.atomic_write(p, data);
  }
  IoResult<void> sync_directory() const override {
    ++probe_->syncs;
    return {};
  }
  Result<WatchHandle> watch(WatchCallback cb) const override { return inner_.watch(std::move(cb)); }
  void lock_retry_sleep(std::chrono::milliseconds) const override {}

 private:
  RamDirectory inner_;
  std::shared_ptr<Probe> probe_;
};

struct Fixture {
  RamDirectory ram;
  std::shared_ptr<Probe> probe = std::make_shared<Probe>();
  ManagedDirectory open() { return *ManagedDirectory::wrap(std::make_unique<ProbeDirectory>(ram, probe)); }
  std::string managed_json() {
    auto b = ram.atomic_read(kManagedFilepath);
    return b ? std::string(b->begin(), b->end()) : "<absent>";
  }
};

void write_file(const Directory& d, std::string_view path, std::string_view body) {
  auto w = d.open_write(path);
  ASSERT_TRUE(w.has_value()) << path;
  ASSERT_TRUE(w->write_all(bytes_of(body)));
  ASSERT_TRUE(w->terminate());
}

TEST(ManagedDirectory, OpeningReadsTheManagedList) {
  {
    Fixture f;
    EXPECT_TRUE(f.open().managed_files().empty());
    EXPECT_EQ(f.managed_json(), "<absent>");  // nothing written at opening
  }
  struct Case {
    std::string text;
    std::set<std::string> paths;
  } good[] = {
      {"[]", {}},
      {" [ \"b\" ,\n \"a\" , \"b\" ] \n", {"a", "b"}},
      {"[\"a\xff\xe2\x82\"]", {"a\xef\xbf\xbd\xef\xbf\xbd"}},  // ill-formed bytes are replaced
  };
  for (const auto& c : good) {
    RamDirectory ram;
    ASSERT_TRUE(ram.atomic_write(kManagedFilepath, bytes_of(c.text)));
    auto m = ManagedDirectory::wrap(ram.box_clone());
    ASSERT_TRUE(m.has_value()) << c.text;
    EXPECT_EQ(m->managed_files(), c.paths);
  }
  for (std::string bad : {"{}", "text", "[\"a\"] x", "[1]", ""}) {
    RamDirectory ram;
    ASSERT_TRUE(ram.atomic_write(kManagedFilepath, bytes_of(bad)));
    auto m = ManagedDirectory::wrap(ram.box_clone());
    ASSERT_FALSE(m.has_value()) << bad;
    ASSERT_EQ(m.error().kind(), SorvaneError::Kind::DataCorruption);
    const DataCorruption& dc = *m.error().data_corruption();
    EXPECT_EQ(dc.filepath, std::optional<std::string>(".managed.json"));
    EXPECT_TRUE(dc.comment.starts_with("Managed file cannot be deserialized: Error(\"")) << dc.comment;
    EXPECT_TRUE(dc.comment.ends_with("). ")) << dc.comment;
  }
  // Every prefix that stops before the closing bracket is corrupt.
  const std::string saved = "[\"0a.idx\",\"meta.json\"]\n";
  for (size_t n = 0; n + 1 < saved.size(); ++n) {
    RamDirectory ram;
    ASSERT_TRUE(ram.atomic_write(kManagedFilepath, bytes_of(saved.substr(0, n))));
    auto m = ManagedDirectory::wrap(ram.box_clone());
    EXPECT_FALSE(m.has_value()) << n;
  }
  RamDirectory ram;
  ASSERT_TRUE(ram.atomic_write(kManagedFilepath, bytes_of("{}")));
  EXPECT_EQ(ManagedDirectory::wrap(ram.box_clone()).error().to_string(),
            "Data corrupted: 'Data corruption (in file `\".managed.json\"`): Managed file cannot be "
            "deserialized: Error(\"invalid type: map, expected a sequence\", line: 1, column: 2). .'");
}

TEST(ManagedDirectory, RegistersNewNamesOnceAndSorted) {
  Fixture f;
  ManagedDirectory m = f.open();
  ASSERT_TRUE(m.atomic_write(".sorvane-writer.lock", bytes_of("")));
  write_file(m, ".hidden", "x");
  EXPECT_EQ(f.managed_json(), "<absent>");
  EXPECT_EQ(f.probe->syncs, 0);

  ASSERT_TRUE(m.atomic_write("meta.json", bytes_of("{}")));
  ASSERT_TRUE(m.atomic_write("meta.json", bytes_of("{ }")));
  write_file(m, "0a.idx", "postings");
  EXPECT_EQ(f.probe->atomic_writes[".managed.json"], 2);
  EXPECT_EQ(f.probe->syncs, 1);  // the first managed file only
  EXPECT_EQ(f.managed_json(), "[\"0a.idx\",\"meta.json\"]\n");
  // Clones share the list.
  auto clone = m.box_clone();
  write_file(*clone, "0a.pos", "");
  EXPECT_EQ(m.managed_files(), (std::set<std::string>{"0a.idx", "0a.pos", "meta.json"}));
  // A reopened directory sees the saved list.
  EXPECT_EQ(f.open().managed_files(), m.managed_files());
}

TEST(ManagedDirectory, AFailedSaveForgetsThePath) {
  Fixture f;
  ManagedDirectory m = f.open();
  f.probe->fail_managed_save = true;
  auto w = m.open_write("a.store");
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().debug(),
            "IoError { io_error: Custom { kind: Other, error: \"disk full\" }, filepath: \"a.store\" }");
  EXPECT_FALSE(*m.exists("a.store"));
  EXPECT_TRUE(m.managed_files().empty());
  EXPECT_FALSE(m.atomic_write("meta.json", bytes_of("{}")).has_value());
  f.probe->fail_managed_save = false;
  write_file(m, "a.store", "docs");
  EXPECT_EQ(f.managed_json(), "[\"a.store\"]\n");
}

TEST(ManagedDirectory, StreamedFilesCarryAFooterThatReadsStrip) {
  Fixture f;
  ManagedDirectory m = f.open();
  std::string body(20000, 'b');
  write_file(m, "s.fast", body);
  auto raw = f.ram.atomic_read("s.fast");
  auto split = split_footer(FileSlice(*raw));
  ASSERT_TRUE(split.has_value());
  EXPECT_EQ(split->second.len(), body.size());
  EXPECT_EQ(raw->size(), body.size() + split->first.to_json().size() + 8);
  EXPECT_EQ(m.open_read("s.fast")->read_bytes()->as_string_view(), body);
  EXPECT_EQ((*m.file_handle("s.fast"))->len(), body.size());
  ASSERT_TRUE(m.atomic_write("meta.json", bytes_of("{\"a\":1}")));
  auto meta = m.atomic_read("meta.json");
  EXPECT_EQ(std::string(meta->begin(), meta->end()), "{\"a\":1}");

  // Damaged footers and foreign formats are read errors with the path.
  ASSERT_TRUE(f.ram.atomic_write("short", bytes_of("abc")));
  auto e = m.open_read("short");
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(SorvaneError(e.error()).to_string(),
            "Failed to open file for read: 'IoError { io_error: Custom { kind: UnexpectedEof, error: \"File "
            "corrupted. The file is smaller than 4 bytes (len=3).\" }, filepath: \"short\" }'");
  std::string old = Footer{{1, 1, 0, 3}, 0}.to_json();
  std::vector<uint8_t> file(old.begin(), old.end());
  append_u32_le(file, static_cast<uint32_t>(old.size()));
  append_u32_le(file, 1337);
  ASSERT_TRUE(f.ram.atomic_write("old", file));
  auto inc = m.open_read("old");
  ASSERT_FALSE(inc.has_value());
  EXPECT_EQ(inc.error().kind, OpenReadError::Kind::IncompatibleIndex);
  EXPECT_EQ(m.open_read("none").error().kind, OpenReadError::Kind::FileDoesNotExist);
}

TEST(ManagedDirectory, GarbageCollection) {
  Fixture f;
  ManagedDirectory m = f.open();
  for (auto p : {"meta.json", "s1.idx", "s1.pos", "s2.idx", "s2.pos"}) write_file(m, p, p);
  const int saves = f.probe->atomic_writes[".managed.json"];

  // Nothing outside the living set: nothing deleted, no rewrite.
  bool lock_held_while_listing = false;
  auto all = m.garbage_collect([&] {
    lock_held_while_listing = *f.ram.exists(".sorvane-meta.lock");
    return m.managed_files();
  });
  ASSERT_TRUE(all.has_value());
  EXPECT_TRUE(lock_held_while_listing);
  EXPECT_FALSE(*f.ram.exists(".sorvane-meta.lock"));
  EXPECT_TRUE(all->deleted_files.empty());
  EXPECT_EQ(f.probe->atomic_writes[".managed.json"], saves);

  // s1 is dead; s1.pos is already gone, s2.pos cannot be deleted.
  ASSERT_TRUE(m.delete_("s1.pos"));
  EXPECT_TRUE(m.managed_files().contains("s1.pos"));  // delete alone keeps it managed
  f.probe->undeletable = "s2.pos";
  common::log::CaptureSink logs;
  auto gc = m.garbage_collect([] { return std::set<std::string>{"meta.json", "s2.idx"}; });
  ASSERT_TRUE(gc.has_value());
  EXPECT_EQ(gc->deleted_files, (std::vector<std::string>{"s1.idx", "s1.pos"}));
  EXPECT_EQ(gc->failed_to_delete_files, (std::vector<std::string>{"s2.pos"}));
  EXPECT_FALSE(*f.ram.exists("s1.idx"));
  EXPECT_TRUE(*f.ram.exists("s2.pos"));
  EXPECT_EQ(f.managed_json(), "[\"meta.json\",\"s2.idx\",\"s2.pos\"]\n");
  EXPECT_TRUE(logs.contains(common::log::Level::Info, "Garbage collect"));
  EXPECT_TRUE(logs.contains(common::log::Level::Info, "Deleted \"s1.idx\""));
  EXPECT_FALSE(logs.contains(common::log::Level::Info, "Deleted \"s1.pos\""));
  EXPECT_TRUE(logs.contains(common::log::Level::Error, "Failed to delete \"s2.pos\""));
  // Lock files and the list itself are never touched.
  EXPECT_TRUE(*f.ram.exists(".managed.json"));
}

TEST(ManagedDirectory, CollectionUnderAHeldMetaLockFailsAndDeletesNothing) {
  Fixture f;
  ManagedDirectory m = f.open();
  write_file(m, "dead.idx", "x");
  auto held = m.acquire_lock(meta_lock());
  ASSERT_TRUE(held.has_value());
  common::log::CaptureSink logs;
  bool listed = false;
  auto gc = m.garbage_collect([&] {
    listed = true;
    return std::set<std::string>{};
  });
  ASSERT_FALSE(gc.has_value());
  EXPECT_EQ(gc.error().to_string(), "Failed to acquire Lockfile: LockBusy. None");
  EXPECT_FALSE(listed);
  EXPECT_TRUE(*f.ram.exists("dead.idx"));
  EXPECT_TRUE(logs.contains(common::log::Level::Error, "Failed to acquire lock for GC"));
}

}  // namespace
