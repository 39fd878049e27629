#pragma once
// While a segment is built, JSON paths are numbered in order of first
// appearance, so an in-memory JSON term carries a 4-byte path id instead of
// its path: [field u32 BE]['j'][path id u32 BE][type code][value bytes].
// Owned by one segment writer and used by its thread only.
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace sorvane {

// 64-bit FNV-1a (offset basis 0xcbf29ce484222325, prime 0x100000001b3)
// over the path bytes followed by one byte 0xFF.
uint64_t path_hash(std::string_view path);

class PathToUnorderedId {
 public:
  // The path's id, giving a new path the next id (0, 1, 2, ...).
  uint32_t get_or_allocate_unordered_id(std::string_view path);
  // Gives a path not yet in the map the next id (the number of paths held).
  uint32_t insert_new_path(std::string_view path);
  size_t size() const { return map_.size(); }

  // The paths in byte order (a proper prefix first): entry i is the path
  // of ordered id i.
  std::vector<std::string> ordered_id_to_path() const;
  // Entry u is the ordered id of the path of unordered id u.
  std::vector<uint32_t> unordered_id_to_ordered_id() const;

 private:
  // (path, unordered id) pairs in the paths' byte order.
  std::vector<std::pair<std::string_view, uint32_t>> sorted() const;

  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept { return path_hash(s); }
  };
  std::unordered_map<std::string, uint32_t, Hash, std::equal_to<>> map_;
};

}  // namespace sorvane
