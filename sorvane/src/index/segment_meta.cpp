#include "sorvane/index/segment_meta.h"

#include <fmt/format.h>

#include "common/panic.h"

namespace sorvane {

SegmentMetaInventory::SegmentMetaInventory() : state_(std::make_shared<State>()) {}

SegmentMeta SegmentMetaInventory::track(InnerSegmentMeta meta) const {
  auto inner = std::make_shared<const InnerSegmentMeta>(std::move(meta));
  std::lock_guard lock(state_->mu);
  // Drop the records whose last handle is gone, so the list stays bounded.
  std::erase_if(state_->records, [](const auto& w) { return w.expired(); });
  state_->records.push_back(inner);
  return SegmentMeta(std::move(inner), *this);
}

SegmentMeta SegmentMetaInventory::new_segment_meta(SegmentId id) const {
  return track(InnerSegmentMeta::make(id, 0, std::nullopt, true));
}

std::vector<SegmentMeta> SegmentMetaInventory::all() const {
  std::vector<SegmentMeta> out;
  std::lock_guard lock(state_->mu);
  for (const auto& w : state_->records) {
    if (auto s = w.lock()) out.push_back(SegmentMeta(std::move(s), *this));
  }
  return out;
}

namespace {
const char* suffix(SegmentComponent c) {
  switch (c) {
    case SegmentComponent::Postings: return ".idx";
    case SegmentComponent::Positions: return ".pos";
    case SegmentComponent::FastFields: return ".fast";
    case SegmentComponent::FieldNorms: return ".fieldnorm";
    case SegmentComponent::Terms: return ".term";
    case SegmentComponent::Store: return ".store";
    case SegmentComponent::TempStore: return ".store.temp";
    case SegmentComponent::Delete: return "";
  }
  return "";
}
}  // namespace

std::string SegmentMeta::relative_path(SegmentComponent component) const {
  std::string path = id().uuid_string();
  if (component == SegmentComponent::Delete) {
    return path + fmt::format(".{}.del", delete_opstamp().value_or(0));
  }
  return path + suffix(component);
}

std::set<std::string> SegmentMeta::list_files() const {
  std::set<std::string> files;
  const bool temp = include_temp_doc_store();
  for (auto c : kAllSegmentComponents) {
    if (c == SegmentComponent::TempStore && !temp) continue;
    files.insert(relative_path(c));
  }
  return files;
}

SegmentMeta SegmentMeta::with_max_doc(uint32_t max_doc) && {
  FX_ASSERT(inner_->max_doc == 0 && !inner_->deletes,
            "with_max_doc on a segment that already has documents");
  return inventory_.track(InnerSegmentMeta::make(id(), max_doc, std::nullopt, true));
}

SegmentMeta SegmentMeta::with_delete_meta(uint32_t num_deleted_docs, uint64_t opstamp) && {
  if (num_deleted_docs > max_doc()) FX_PANIC("There cannot be more deleted docs than there are docs.");
  return inventory_.track(
      InnerSegmentMeta::make(id(), max_doc(), DeleteMeta{num_deleted_docs, opstamp}, true));
}

}  // namespace sorvane
