#include "sorvane/schema/path_to_unordered_id.h"

#include <algorithm>

namespace sorvane {

uint64_t path_hash(std::string_view path) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : path) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  h ^= 0xFF;
  h *= 0x100000001b3ull;
  return h;
}

uint32_t PathToUnorderedId::get_or_allocate_unordered_id(std::string_view path) {
  if (auto it = map_.find(path); it != map_.end()) return it->second;
  return insert_new_path(path);
}

uint32_t PathToUnorderedId::insert_new_path(std::string_view path) {
  const auto id = static_cast<uint32_t>(map_.size());
  map_.emplace(std::string(path), id);
  return id;
}

std::vector<std::pair<std::string_view, uint32_t>> PathToUnorderedId::sorted() const {
  std::vector<std::pair<std::string_view, uint32_t>> v(map_.begin(), map_.end());
  std::sort(v.begin(), v.end());
  return v;
}

std::vector<std::string> PathToUnorderedId::ordered_id_to_path() const {
  std::vector<std::string> out;
  out.reserve(map_.size());
  for (const auto& [path, id] : sorted()) out.emplace_back(path);
  return out;
}

std::vector<uint32_t> PathToUnorderedId::unordered_id_to_ordered_id() const {
  std::vector<uint32_t> out(map_.size());
  uint32_t ordered = 0;
  for (const auto& [path, id] : sorted()) out[id] = ordered++;
  return out;
}

}  // namespace sorvane
