// Key vetting under arbitrary keys: whatever the key, an accepted key
// resolves inside the root, and the read-only operations neither crash nor
// reach outside (a file outside holds a marker they must never return).
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/panic.h"
#include "fenwix/store/local_store.h"

namespace fs = std::filesystem;
using fenwix::store::LocalStore;

namespace {

struct Fixture {
  fs::path base, root;
  std::unique_ptr<LocalStore> store;
  Fixture() {
    char tmpl[] = "/tmp/fenwix-resolve-fuzz-XXXXXX";
    FX_ASSERT(::mkdtemp(tmpl) != nullptr, "mkdtemp");
    base = fs::canonical(tmpl);
    root = base / "tables";
    fs::create_directories(root / "t1/metadata");
    fs::create_directories(base / "tables2");
    fs::create_directories(base / "outside");
    std::ofstream(root / "t1/metadata/v1.json") << "{}";
    std::ofstream(base / "outside/secret") << "OUTSIDE";
    std::ofstream(base / "tables2/x") << "OUTSIDE";
    fs::create_directory_symlink(root / "t1", root / "in");
    fs::create_directory_symlink(base / "outside", root / "out");
    fs::create_symlink(base / "outside/secret", root / "t1/s");
    store = std::make_unique<LocalStore>(root.string());
  }
  ~Fixture() {
    std::error_code ec;
    fs::remove_all(base, ec);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

bool inside(const std::string& path, const std::string& root) {
  return path == root || (path.size() > root.size() && path.starts_with(root) && path[root.size()] == '/');
}

}  // namespace

extern "C" void fenwix_fuzz_seeds(std::vector<std::string>* out) {
  auto& f = fixture();
  for (std::string s : std::vector<std::string>{"t1/metadata/v1.json", "in/metadata/v1.json", "out/secret", "t1/s",
                        "../tables2/x", "file://" + f.root.string() + "/t1", "/etc/passwd",
                        f.base.string() + "/tables2/x", "", "file://", "a//./b/"})
    out->push_back(s);
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto& f = fixture();
  std::string key(reinterpret_cast<const char*>(data), size);
  auto r = f.store->resolve_path(key);
  if (r) FX_ASSERT(inside(*r, f.root.string()), "key \"{}\" resolved outside: {}", key, *r);
  auto g = f.store->get(key);
  if (g) FX_ASSERT(g->view() != "OUTSIDE", "key read a file outside the root");
  auto l = f.store->list(key);
  if (l)
    for (auto& k : *l) FX_ASSERT(!k.starts_with(".."), "listed key {} outside", k);
  (void)f.store->exists(key);
  (void)f.store->size(key);
  return 0;
}
