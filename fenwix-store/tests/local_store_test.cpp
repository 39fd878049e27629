#include "fenwix/store/local_store.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace fenwix::store {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const fs::path& p, std::string_view data) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << data;
}

Bytes bytes(std::string_view s) { return Bytes::copy(s); }

std::string err_text(const CoreError& e) { return e.to_string(); }

// A scratch directory:
//   base/tables/             the root
//     t1/metadata/v1.json
//     inlink  -> base/tables/t1        outlink -> base/outside
//     filelink_in -> .../v1.json       filelink_out -> base/outside/secret
//   base/tables2/x.json      a sibling whose name extends the root's
//   base/outside/secret
//   base/rootlink -> base/tables
class LocalStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/fenwix-local-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    base_ = fs::canonical(tmpl);
    root_ = base_ / "tables";
    write_file(root_ / "t1/metadata/v1.json", "{}");
    write_file(base_ / "tables2/x.json", "sibling");
    write_file(base_ / "outside/secret", "secret");
    fs::create_directory_symlink(root_ / "t1", root_ / "inlink");
    fs::create_directory_symlink(base_ / "outside", root_ / "outlink");
    fs::create_symlink(root_ / "t1/metadata/v1.json", root_ / "filelink_in");
    fs::create_symlink(base_ / "outside/secret", root_ / "filelink_out");
    fs::create_directory_symlink(root_, base_ / "rootlink");
    store_ = std::make_shared<LocalStore>(root_.string());
  }
  void TearDown() override {
    std::error_code ec;
    fs::permissions(base_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(base_, ec);
  }

  fs::path base_, root_;
  std::shared_ptr<LocalStore> store_;
};

TEST_F(LocalStoreTest, KeyResolutionTable) {
  const std::string B = base_.string(), R = root_.string();
  const std::string v1 = R + "/t1/metadata/v1.json";
  struct Case {
    std::string key;
    std::string want;  // resolved path, or the error text
  };
  const std::vector<Case> cases = {
      // traversal is refused by its text, even when it would stay inside
      {"a/../b", "invalid argument: path traversal is not allowed: a/../b"},
      {"../x", "invalid argument: path traversal is not allowed: ../x"},
      {"file://a/../b", "invalid argument: path traversal is not allowed: file://a/../b"},
      {"t1/..", "invalid argument: path traversal is not allowed: t1/.."},
      // absolute paths and file URLs: inside accepted, outside refused
      {"/etc/passwd", "invalid argument: path escapes LocalStore root: /etc/passwd"},
      {"file:///etc/passwd", "invalid argument: path escapes LocalStore root: file:///etc/passwd"},
      {v1, v1},
      {"file://" + v1, v1},
      {"t1/metadata/v1.json", v1},
      {"./t1//metadata/./v1.json", v1},
      // a sibling whose name starts with the root's is not inside it
      {B + "/tables2/x.json", "invalid argument: path escapes LocalStore root: " + B + "/tables2/x.json"},
      {B + "/tables2", "invalid argument: path escapes LocalStore root: " + B + "/tables2"},
      // a final symbolic link is refused wherever it points
      {"filelink_in", "invalid argument: symlinks are not allowed in LocalStore paths: filelink_in"},
      {"filelink_out", "invalid argument: symlinks are not allowed in LocalStore paths: filelink_out"},
      {"inlink", "invalid argument: symlinks are not allowed in LocalStore paths: inlink"},
      // a link further up is resolved, then confined
      {"inlink/metadata/v1.json", v1},
      {"inlink/metadata/new", R + "/t1/metadata/new"},
      // ... but when the link is the deepest entry that exists, it is "the
      // entry" and refused as such
      {"inlink/new/file", "invalid argument: symlinks are not allowed in LocalStore paths: inlink/new/file"},
      {"outlink/secret", "invalid argument: path escapes LocalStore root: outlink/secret"},
      {"outlink/new/file", "invalid argument: symlinks are not allowed in LocalStore paths: outlink/new/file"},
      {"outlink/secret.d/x", "invalid argument: symlinks are not allowed in LocalStore paths: outlink/secret.d/x"},
      // the root itself, and keys not there yet
      {"", R},
      {"file://", R},
      {"new/dir/file.bin", R + "/new/dir/file.bin"},
  };
  for (const auto& c : cases) {
    auto r = store_->resolve_path(c.key);
    std::string got = r ? *r : err_text(r.error());
    EXPECT_EQ(got, c.want) << "key \"" << c.key << "\"";
    // validate_key answers exactly as resolution does
    EXPECT_EQ(store_->validate_key(c.key).has_value(), r.has_value()) << c.key;
  }
}

TEST_F(LocalStoreTest, RootThatIsASymlink) {
  LocalStore via_link(base_.string() + "/rootlink");
  const std::string R = root_.string();
  struct Case {
    std::string key, want;
  };
  for (const Case& c : std::vector<Case>{
           {"", "invalid argument: symlinks are not allowed in LocalStore paths: "},
           {"newdir/x", "invalid argument: symlinks are not allowed in LocalStore paths: newdir/x"},
           {"t1/metadata/v1.json", R + "/t1/metadata/v1.json"},
           {"t1/new", R + "/t1/new"},
       }) {
    auto r = via_link.resolve_path(c.key);
    EXPECT_EQ(r ? *r : err_text(r.error()), c.want) << "key \"" << c.key << "\"";
  }
  // ... and the resolved path is what the data operations use.
  auto got = via_link.get("t1/metadata/v1.json");
  ASSERT_TRUE(got) << err_text(got.error());
  EXPECT_EQ(got->view(), "{}");
}

TEST_F(LocalStoreTest, EveryOperationRefusesEscapingKeys) {
  for (std::string key : {"../tables2/x.json", "outlink/secret", "filelink_out"}) {
    EXPECT_FALSE(store_->get(key)) << key;
    EXPECT_FALSE(store_->get_range(key, 0, 1)) << key;
    EXPECT_FALSE(store_->map_range(key, 0, 1)) << key;
    EXPECT_FALSE(store_->put(key, bytes("x"))) << key;
    EXPECT_FALSE(store_->size(key)) << key;
    EXPECT_FALSE(store_->exists(key)) << key;
    EXPECT_FALSE(store_->delete_(key)) << key;
    EXPECT_FALSE(store_->lock(key)) << key;
    EXPECT_FALSE(store_->list(key)) << key;
  }
  EXPECT_EQ(read_file(base_ / "outside/secret"), "secret");
  EXPECT_TRUE(fs::exists(base_ / "outside/secret"));
}

TEST_F(LocalStoreTest, RelativeRootWithParentComponent) {
  // "../tables" from inside base/tables2 must mean base/tables, not
  // base/tables2/tables.
  auto old = fs::current_path();
  fs::current_path(base_ / "tables2");
  LocalStore rel("../tables");
  auto r = rel.get("t1/metadata/v1.json");
  fs::current_path(old);
  ASSERT_TRUE(r) << err_text(r.error());
  EXPECT_EQ(r->view(), "{}");
}

TEST_F(LocalStoreTest, EmptyRootIsConfinedToTheWorkingDirectory) {
  auto old = fs::current_path();
  fs::current_path(root_);
  LocalStore here("file://");
  EXPECT_EQ(here.root(), "");
  auto ok = here.get("t1/metadata/v1.json");
  auto out = here.get((base_ / "outside/secret").string());
  fs::current_path(old);
  ASSERT_TRUE(ok) << err_text(ok.error());
  ASSERT_FALSE(out);
  EXPECT_EQ(err_text(out.error()),
            "invalid argument: path escapes LocalStore root: " + (base_ / "outside/secret").string());
}

// ---- data operations ----

// get_range and map_range answer alike (a map is the same bytes, or the
// same error).
TEST_F(LocalStoreTest, RangedReads) {
  write_file(root_ / "ten.bin", "0123456789");
  std::string pages;
  for (int i = 0; i < 9000; ++i) pages += static_cast<char>('a' + i % 26);
  write_file(root_ / "pages.bin", pages);
  struct Case {
    std::string key;
    std::uint64_t start, end;
    std::string want;  // bytes, or the error text
  };
  for (const Case& c : std::vector<Case>{
           {"ten.bin", 0, 10, "0123456789"},
           {"ten.bin", 3, 7, "3456"},
           {"ten.bin", 5, 5, ""},
           {"ten.bin", 10, 10, ""},
           {"ten.bin", 5, 11, "invalid argument: byte range 5..11 exceeds file size 10"},
           {"ten.bin", 6, 5, "invalid argument: invalid byte range: 6..5"},
           // the order check comes before the key is even resolved
           {"missing.bin", 6, 5, "invalid argument: invalid byte range: 6..5"},
           {"../x", 6, 5, "invalid argument: invalid byte range: 6..5"},
           // across page boundaries, from an offset inside a page
           {"pages.bin", 4095, 8193, pages.substr(4095, 8193 - 4095)},
       }) {
    auto r = store_->get_range(c.key, c.start, c.end);
    EXPECT_EQ(r ? r->to_string() : err_text(r.error()), c.want)
        << c.key << " " << c.start << ".." << c.end;
    auto m = store_->map_range(c.key, c.start, c.end);
    EXPECT_EQ(m ? (*m ? (*m)->to_string() : "not mapped") : err_text(m.error()), c.want)
        << "map " << c.key << " " << c.start << ".." << c.end;
  }
  auto missing = store_->get_range("missing.bin", 0, 0);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), CoreError::Kind::Io);
}

TEST_F(LocalStoreTest, RangeLimitIsExactly256MiB) {
  constexpr std::uint64_t kLimit = 268435456;
  {
    int fd = ::open((root_ / "big.bin").c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, kLimit + 2), 0);  // sparse: no disk used
    ::close(fd);
  }
  auto over = store_->get_range("big.bin", 1, kLimit + 2);
  ASSERT_FALSE(over);
  EXPECT_EQ(err_text(over.error()), "invalid argument: byte range exceeds the 268435456 byte limit");
  auto at = store_->get_range("big.bin", 1, kLimit + 1);
  ASSERT_TRUE(at) << err_text(at.error());
  EXPECT_EQ(at->size(), kLimit);
}

TEST_F(LocalStoreTest, PutCreatesDirectoriesAndReplaces) {
  LocalStore fresh((base_ / "new-root").string());  // the root does not exist yet
  ASSERT_TRUE(fresh.put("x/y/z.bin", bytes("one")));
  EXPECT_TRUE(fs::is_directory(base_ / "new-root/x/y"));
  ASSERT_TRUE(fresh.put("x/y/z.bin", bytes("second")));
  auto got = fresh.get("x/y/z.bin");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->view(), "second");
  EXPECT_EQ(*fresh.size("x/y/z.bin"), 6u);
  ASSERT_TRUE(fresh.put("empty", Bytes()));
  EXPECT_EQ(fresh.get("empty")->size(), 0u);
  // no temporary file is left beside the target
  std::vector<std::string> names;
  for (auto& e : fs::directory_iterator(base_ / "new-root/x/y")) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"z.bin"});
  // a key naming a directory cannot be overwritten
  EXPECT_FALSE(fresh.put("x", bytes("no")));
  EXPECT_TRUE(fs::is_directory(base_ / "new-root/x"));
}

// A streamed write goes to a temporary file beside the target: the key shows
// the old object (or nothing) until the commit, a stream dropped without one
// leaves no object and no temporary file, and keys are checked as put's.
TEST_F(LocalStoreTest, StreamedPut) {
  ASSERT_TRUE(store_->put("s/f.bin", bytes("old")));
  const auto dir_names = [&] {
    std::vector<std::string> names;
    for (auto& e : fs::directory_iterator(root_ / "s")) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  };
  {
    auto s = store_->put_stream("s/f.bin");
    ASSERT_TRUE(s) << err_text(s.error());
    const std::string big(1 << 20, 'x');
    ASSERT_TRUE((*s)->write(bytes(big).span()));
    ASSERT_TRUE((*s)->write(bytes("end").span()));
    // A patch rewrites bytes written already, within them only.
    ASSERT_TRUE((*s)->patch(1, bytes("yy").span()));
    ASSERT_TRUE((*s)->patch(big.size() + 1, bytes("N").span()));
    EXPECT_EQ(store_->get("s/f.bin")->view(), "old");
    EXPECT_EQ(*store_->list("s"), std::vector<std::string>{"s/f.bin"});
    EXPECT_EQ(dir_names().size(), 2u);  // the target and the temporary file
    ASSERT_TRUE((*s)->commit());
    EXPECT_EQ(store_->get("s/f.bin")->view(), "xyy" + big.substr(3) + "eNd");
    EXPECT_FALSE((*s)->write(bytes("more").span())) << "a committed stream takes no more bytes";
    EXPECT_FALSE((*s)->patch(0, bytes("z").span()));
    EXPECT_FALSE((*s)->commit());
  }
  EXPECT_EQ(dir_names(), std::vector<std::string>{"f.bin"});
  {
    auto s = store_->put_stream("s/new/g.bin");  // directories made as put makes them
    ASSERT_TRUE(s) << err_text(s.error());
    ASSERT_TRUE((*s)->write(bytes("half a file").span()));
    EXPECT_FALSE((*s)->patch(10, bytes("ee").span())) << "past the bytes written";
    EXPECT_FALSE((*s)->write(bytes("x").span())) << "a refused patch ends the stream";
  }
  EXPECT_FALSE(*store_->exists("s/new/g.bin"));
  EXPECT_TRUE(fs::is_empty(root_ / "s/new"));
  EXPECT_EQ(dir_names(), (std::vector<std::string>{"f.bin", "new"}));
  EXPECT_FALSE(store_->put_stream("../outside/x"));
  EXPECT_FALSE(store_->put_stream("outlink/x"));
}

TEST_F(LocalStoreTest, CreateOnlyPutRefusesAnyExistingEntry) {
  // Negative control: a plain put replaces the object.
  ASSERT_TRUE(store_->put("c/obj", bytes("first")));
  ASSERT_TRUE(store_->put("c/obj", bytes("second")));
  EXPECT_EQ(read_file(root_ / "c/obj"), "second");
  // The create-only put leaves it alone, also over a link or a directory.
  auto again = store_->put_if_absent("c/obj", bytes("third"));
  ASSERT_TRUE(again) << err_text(again.error());
  EXPECT_FALSE(*again);
  EXPECT_EQ(read_file(root_ / "c/obj"), "second");
  EXPECT_FALSE(*store_->put_if_absent("filelink_out", bytes("x")));
  EXPECT_EQ(read_file(base_ / "outside/secret"), "secret");
  EXPECT_FALSE(*store_->put_if_absent("t1", bytes("x")));
  EXPECT_FALSE(store_->put_if_absent("../outside/new", bytes("x")));
  // A new object is created whole, and no temporary file stays behind.
  auto created = store_->put_if_absent("c/d/new", bytes("made"));
  ASSERT_TRUE(created && *created);
  EXPECT_EQ(read_file(root_ / "c/d/new"), "made");
  EXPECT_EQ(std::distance(fs::directory_iterator(root_ / "c/d"), fs::directory_iterator()), 1);

  // Of many writers racing for one absent key exactly one wins, and the
  // object holds the winner's bytes.
  for (int round = 0; round < 20; ++round) {
    std::string key = "race/k";
    key += std::to_string(round);
    std::atomic<int> wins{0}, winner{-1};
    std::vector<std::thread> ts;
    for (int t = 0; t < 8; ++t)
      ts.emplace_back([&, t] {
        std::string mine = "w";
        mine += std::to_string(t);
        auto r = store_->put_if_absent(key, bytes(mine));
        if (r && *r) {
          ++wins;
          winner = t;
        }
      });
    for (auto& t : ts) t.join();
    ASSERT_EQ(wins.load(), 1);
    std::string want = "w";
    want += std::to_string(winner.load());
    EXPECT_EQ(read_file(root_ / key), want);
  }
}

TEST_F(LocalStoreTest, MissingEntriesAndRealFailures) {
  auto del = store_->delete_("missing.json");
  ASSERT_FALSE(del);
  EXPECT_EQ(del.error().kind(), CoreError::Kind::Io);
  EXPECT_EQ(*store_->exists("missing.json"), false);
  EXPECT_EQ(*store_->exists("t1/metadata/v1.json/below"), false);  // below a file
  EXPECT_EQ(*store_->exists("nodir/deeper/x"), false);
  EXPECT_EQ(*store_->exists("t1"), true);  // directories count
  EXPECT_EQ(*store_->exists(""), true);
  EXPECT_EQ(store_->get("missing.json").error().kind(), CoreError::Kind::Io);
  EXPECT_EQ(store_->size("missing.json").error().kind(), CoreError::Kind::Io);

  // A NUL byte names nothing: an I/O error for reads, absent for exists/list.
  std::string nul("a\0b", 3);
  auto g = store_->get(nul);
  ASSERT_FALSE(g);
  EXPECT_EQ(err_text(g.error()), "I/O error: file name contained an unexpected NUL byte");
  EXPECT_EQ(*store_->exists(nul), false);
  EXPECT_TRUE(store_->list(nul)->empty());

  ASSERT_TRUE(store_->delete_("t1/metadata/v1.json"));
  EXPECT_EQ(*store_->exists("t1/metadata/v1.json"), false);
}

TEST_F(LocalStoreTest, FailuresOtherThanMissingAreErrors) {
  // A name longer than the file system allows cannot be told missing.
  const std::string long_name(300, 'n');
  auto e = store_->exists(long_name);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().kind(), CoreError::Kind::Io);
  auto l = store_->list(long_name);
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().kind(), CoreError::Kind::Io);
}

TEST_F(LocalStoreTest, UnreadableDirectoryIsAnErrorNotAbsence) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads any directory";
  fs::permissions(root_ / "t1/metadata", fs::perms::none);
  auto e = store_->exists("t1/metadata/v1.json");
  auto l = store_->list("t1/metadata");
  fs::permissions(root_ / "t1/metadata", fs::perms::owner_all);
  ASSERT_FALSE(e) << "a permission failure must not read as 'missing'";
  EXPECT_EQ(e.error().kind(), CoreError::Kind::Io);
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().kind(), CoreError::Kind::Io);
}

TEST_F(LocalStoreTest, Listing) {
  write_file(root_ / "p/b.json", "b");
  write_file(root_ / "p/a.json", "a");
  write_file(root_ / "p/c/inner.json", "c");
  write_file(root_ / "p/.fenwix-tmp-1-2-3", "leftover of a crashed put");
  fs::create_symlink(root_ / "p/a.json", root_ / "p/link.json");
  fs::create_symlink(root_ / "p/none", root_ / "p/dangling.json");

  auto keys = store_->list("p");
  ASSERT_TRUE(keys) << err_text(keys.error());
  EXPECT_EQ(*keys, (std::vector<std::string>{"p/a.json", "p/b.json", "p/link.json"}));
  EXPECT_EQ(*store_->list("p/"), *keys);
  EXPECT_EQ(store_->get("p/a.json")->view(), "a");
  // the link is listed, but every other operation refuses it
  EXPECT_EQ(err_text(store_->get("p/link.json").error()),
            "invalid argument: symlinks are not allowed in LocalStore paths: p/link.json");

  EXPECT_TRUE(store_->list("nothing/here")->empty());
  auto of_file = store_->list("p/a.json");
  ASSERT_FALSE(of_file);
  EXPECT_EQ(of_file.error().kind(), CoreError::Kind::Io);

  // through a linked directory the keys name the resolved place
  EXPECT_EQ(*store_->list("inlink/metadata"), std::vector<std::string>{"t1/metadata/v1.json"});

  // non-UTF-8 names come back with U+FFFD
  write_file(root_ / "q" / std::string("bad\xff.json"), "x");
  EXPECT_EQ(*store_->list("q"), std::vector<std::string>{"q/bad\xEF\xBF\xBD.json"});
}

TEST_F(LocalStoreTest, StaleTemporaryFilesAreRemovedFreshOnesKept) {
  const auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(2);
  write_file(root_ / "p/.fenwix-tmp-1-2-old", "stale");
  fs::last_write_time(root_ / "p/.fenwix-tmp-1-2-old", old_time);
  write_file(root_ / "p/.fenwix-tmp-1-3-new", "a put in progress");
  write_file(root_ / "p/old.json", "not a temporary file");
  fs::last_write_time(root_ / "p/old.json", old_time);
  write_file(root_ / "p/c/.fenwix-tmp-9-9-old", "below the directory");
  fs::last_write_time(root_ / "p/c/.fenwix-tmp-9-9-old", old_time);
  fs::create_symlink(base_ / "outside/secret", root_ / "p/.fenwix-tmp-link");

  auto n = store_->remove_stale_temp_files("p/", std::chrono::hours(1));
  ASSERT_TRUE(n) << err_text(n.error());
  EXPECT_EQ(*n, 1u);
  EXPECT_FALSE(fs::exists(root_ / "p/.fenwix-tmp-1-2-old"));
  EXPECT_TRUE(fs::exists(root_ / "p/.fenwix-tmp-1-3-new"));
  EXPECT_TRUE(fs::exists(root_ / "p/old.json"));
  EXPECT_TRUE(fs::exists(root_ / "p/c/.fenwix-tmp-9-9-old"));
  EXPECT_TRUE(fs::exists(base_ / "outside/secret"));
  EXPECT_EQ(*store_->remove_stale_temp_files("nothing/here", std::chrono::hours(1)), 0u);
  EXPECT_FALSE(store_->remove_stale_temp_files("outlink", std::chrono::hours(1)));
}

TEST_F(LocalStoreTest, ReaderNeverSeesAPartialFile) {
  const std::string a(256 * 1024, 'a'), b(300 * 1024, 'b');
  ASSERT_TRUE(store_->put("hot/file.bin", bytes(a)));
  std::atomic<bool> done{false};
  std::atomic<int> reads{0}, torn{0};
  std::thread reader([&] {
    while (!done) {
      auto r = store_->get("hot/file.bin");
      if (!r || (r->view() != a && r->view() != b)) ++torn;
      ++reads;
    }
  });
  for (int i = 0; i < 300; ++i) ASSERT_TRUE(store_->put("hot/file.bin", bytes(i % 2 ? a : b)));
  done = true;
  reader.join();
  EXPECT_EQ(torn, 0) << "of " << reads << " reads";
  EXPECT_GT(reads, 0);
  EXPECT_EQ(*store_->list("hot"), std::vector<std::string>{"hot/file.bin"});
}

TEST_F(LocalStoreTest, SymlinkSwappedInAfterTheCheckIsNotFollowed) {
  // Another process that can write inside the root flips a directory and a
  // file between their real selves and links to the outside, while we keep
  // using keys below them. Nothing may land outside or be read from there.
  fs::create_directory(root_ / "d");
  write_file(root_ / "g", "inside");
  std::atomic<bool> done{false};
  std::thread flipper([&] {
    std::error_code ec;
    while (!done) {
      fs::rename(root_ / "d", root_ / "d.real", ec);
      fs::create_directory_symlink(base_ / "outside", root_ / "d", ec);
      fs::rename(root_ / "g", root_ / "g.real", ec);
      fs::create_symlink(base_ / "outside/secret", root_ / "g", ec);
      std::this_thread::yield();
      fs::remove(root_ / "d", ec);
      fs::rename(root_ / "d.real", root_ / "d", ec);
      fs::remove(root_ / "g", ec);
      fs::rename(root_ / "g.real", root_ / "g", ec);
    }
  });
  int leaked_reads = 0;
  for (int i = 0; i < 1000; ++i) {
    (void)store_->put("d/planted", bytes("x"));
    (void)store_->lock("d/planted.lock");
    (void)store_->unlock("d/planted.lock");
    auto r = store_->get("g");
    if (r && r->view() == "secret") ++leaked_reads;
    auto rr = store_->get_range("g", 0, 6);
    if (rr && rr->view() == "secret") ++leaked_reads;
  }
  done = true;
  flipper.join();
  EXPECT_EQ(leaked_reads, 0);
  EXPECT_FALSE(fs::exists(base_ / "outside/planted"));
  EXPECT_FALSE(fs::exists(base_ / "outside/planted.lock"));
  EXPECT_EQ(read_file(base_ / "outside/secret"), "secret");
}

// ---- locks ----

std::string lock_line(pid_t pid) { return "pid=" + std::to_string(pid) + "\n"; }

// Runs util-linux flock(1) on the file; true when it could take the lock.
bool outside_flock_free(const fs::path& p) {
  std::string cmd = "flock -n '" + p.string() + "' true";
  int rc = std::system(cmd.c_str());
  EXPECT_TRUE(WIFEXITED(rc));
  return WEXITSTATUS(rc) == 0;
}

TEST_F(LocalStoreTest, LockInOneProcess) {
  const std::string key = "t1/metadata/.fenwix-commit.lock";
  EXPECT_EQ(*store_->lock(key), true);
  EXPECT_EQ(read_file(root_ / key), lock_line(::getpid()));
  EXPECT_EQ(*store_->lock(key), false);                   // this store holds it
  EXPECT_EQ(*store_->lock("file://" + root_.string() + "/" + key), false);  // any spelling
  LocalStore second(root_.string());
  EXPECT_EQ(*second.lock(key), false);                    // another store of this process
  EXPECT_EQ(*second.renew_lock(key), false);
  EXPECT_EQ(*store_->renew_lock(key), true);
  EXPECT_FALSE(outside_flock_free(root_ / key));

  ASSERT_TRUE(store_->unlock(key));
  EXPECT_TRUE(fs::exists(root_ / key));  // the lock file stays
  EXPECT_EQ(*store_->renew_lock(key), false);
  EXPECT_TRUE(outside_flock_free(root_ / key));
  EXPECT_EQ(*second.lock(key), true);
  ASSERT_TRUE(second.unlock(key));
  EXPECT_TRUE(store_->unlock("never/locked"));  // an unheld key succeeds
}

TEST_F(LocalStoreTest, LeasesOnAStoreWithoutLeases) {
  const std::string key = "jobs/j1.run.lock";
  auto t = store_->lock_with_lease(key);
  ASSERT_TRUE(t);
  EXPECT_EQ(*t, std::optional<FencingToken>(0));
  EXPECT_EQ(*store_->lock_with_lease(key), std::nullopt);  // busy
  EXPECT_EQ(*store_->lease_is_held(key, 0), true);
  EXPECT_EQ(*store_->lease_is_held(key, 1), false);        // never handed out
  EXPECT_EQ(*store_->renew_lease(key, 0), true);
  EXPECT_EQ(*store_->renew_lease(key, 7), false);
  LocalStore other(root_.string());
  EXPECT_EQ(*other.lease_is_held(key, 0), false);          // not the holder
  ASSERT_TRUE(store_->release_lease(key, 3));              // wrong token: releases nothing
  EXPECT_EQ(*store_->renew_lock(key), true);
  ASSERT_TRUE(store_->release_lease(key, 0));
  EXPECT_EQ(*store_->lease_is_held(key, 0), false);        // a stale handle is told
  EXPECT_EQ(*store_->renew_lease(key, 0), false);
  EXPECT_EQ(*other.lock_with_lease(key), std::optional<FencingToken>(0));
}

TEST_F(LocalStoreTest, DroppingTheStoreReleasesItsLocks) {
  {
    LocalStore s(root_.string());
    ASSERT_EQ(*s.lock("a.lock"), true);
    ASSERT_EQ(*s.lock("b/c.lock"), true);
    EXPECT_FALSE(outside_flock_free(root_ / "b/c.lock"));
  }
  EXPECT_TRUE(outside_flock_free(root_ / "a.lock"));
  EXPECT_TRUE(outside_flock_free(root_ / "b/c.lock"));
}

TEST_F(LocalStoreTest, LeftoverLockFileIsTakenOver) {
  write_file(root_ / "old.lock", "pid=999999999\n");
  EXPECT_EQ(*store_->lock("old.lock"), true);
  EXPECT_EQ(read_file(root_ / "old.lock"), lock_line(::getpid()));
}

TEST_F(LocalStoreTest, TwoProcessesAndAnOutsideFlockAgree) {
  const std::string key = "t1/metadata/.fenwix-commit.lock";
  int ready[2], quit[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(quit), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    LocalStore s(root_.string());
    char ok = (s.lock(key).value_or(false)) ? '1' : '0';
    (void)!::write(ready[1], &ok, 1);
    char c;
    (void)!::read(quit[0], &c, 1);  // hold until told
    ::_exit(0);
  }
  char ok = 0;
  ASSERT_EQ(::read(ready[0], &ok, 1), 1);
  ASSERT_EQ(ok, '1');

  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(*store_->lock(key), false);  // busy, answered without waiting
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_EQ(read_file(root_ / key), lock_line(child)) << "a busy lock must keep the holder's line";
  EXPECT_FALSE(outside_flock_free(root_ / key));

  (void)!::write(quit[1], "q", 1);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(outside_flock_free(root_ / key));
  EXPECT_EQ(*store_->lock(key), true);
  EXPECT_EQ(read_file(root_ / key), lock_line(::getpid()));
  for (int fd : {ready[0], ready[1], quit[0], quit[1]}) ::close(fd);
}

TEST_F(LocalStoreTest, LockHeldByOutsideFlockIsBusy) {
  const fs::path lock = root_ / "ext.lock";
  const fs::path marker = base_ / "marker";
  write_file(lock, "");
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::setpgid(0, 0);  // so flock and the command it runs die together
    std::string script = "touch '" + marker.string() + "'; exec sleep 30";
    ::execlp("flock", "flock", "-n", lock.c_str(), "-c", script.c_str(), nullptr);
    ::_exit(127);
  }
  for (int i = 0; i < 500 && !fs::exists(marker); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(fs::exists(marker)) << "flock(1) did not start";
  EXPECT_EQ(*store_->lock("ext.lock"), false);
  EXPECT_EQ(read_file(lock), "");  // a busy lock file is not touched
  ::kill(-child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  // The command flock ran may hold the descriptor a moment longer.
  bool taken = false;
  for (int i = 0; i < 500 && !taken; ++i) {
    taken = store_->lock("ext.lock").value_or(false);
    if (!taken) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(taken);
}

}  // namespace
}  // namespace fenwix::store
