#pragma once
// Segment metadata: a committed or building segment's identity, document
// count and deletes, shared by indexing threads, the segment updater and
// searchers. Every SegmentMeta is registered in its index's
// SegmentMetaInventory, which lists the records that still have a handle
// (garbage collection keeps their files).
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "sorvane/index/segment_id.h"

namespace sorvane {

struct DeleteMeta {
  uint32_t num_deleted_docs = 0;
  uint64_t opstamp = 0;  // the operation stamp at which the deletes were computed
  bool operator==(const DeleteMeta&) const = default;
};

// The record itself. Immutable apart from include_temp_doc_store, a shared
// atomic cell: copies of the record see each other's changes of it.
struct InnerSegmentMeta {
  SegmentId segment_id;
  uint32_t max_doc = 0;  // documents written, deleted ones included
  std::optional<DeleteMeta> deletes;
  std::shared_ptr<std::atomic<bool>> include_temp_doc_store =
      std::make_shared<std::atomic<bool>>(false);

  static InnerSegmentMeta make(SegmentId id, uint32_t max_doc, std::optional<DeleteMeta> deletes,
                               bool include_temp_doc_store) {
    return {id, max_doc, deletes, std::make_shared<std::atomic<bool>>(include_temp_doc_store)};
  }
};

class SegmentMeta;

// A registry of live records, guarded by its own mutex and holding them by
// weak reference. Copies share the registry.
class SegmentMetaInventory {
 public:
  SegmentMetaInventory();
  // Registers the record and returns its first handle.
  SegmentMeta track(InnerSegmentMeta meta) const;
  // A new segment's record: max_doc 0, no deletes, include_temp_doc_store
  // true.
  SegmentMeta new_segment_meta(SegmentId id) const;
  // Every record that still has a handle, in registration order.
  std::vector<SegmentMeta> all() const;

 private:
  struct State {
    std::mutex mu;
    std::vector<std::weak_ptr<const InnerSegmentMeta>> records;
  };
  std::shared_ptr<State> state_;
};

// A shared handle on a registered record; copies share it.
class SegmentMeta {
 public:
  SegmentId id() const { return inner_->segment_id; }
  uint32_t max_doc() const { return inner_->max_doc; }
  const std::optional<DeleteMeta>& delete_meta() const { return inner_->deletes; }
  uint32_t num_deleted_docs() const { return inner_->deletes ? inner_->deletes->num_deleted_docs : 0; }
  // Alive documents (max_doc - num_deleted_docs; the reader refuses a
  // stored record where that would wrap).
  uint32_t num_docs() const { return max_doc() - num_deleted_docs(); }
  bool has_deletes() const { return num_deleted_docs() > 0; }
  std::optional<uint64_t> delete_opstamp() const {
    return inner_->deletes ? std::optional(inner_->deletes->opstamp) : std::nullopt;
  }
  bool include_temp_doc_store() const { return inner_->include_temp_doc_store->load(); }
  // Once the temporary store is no longer needed (indexing decides).
  void untrack_temp_docstore() const { inner_->include_temp_doc_store->store(false); }

  // The file of a component: the file stem and the component's suffix; the
  // deletes suffix holds the delete opstamp in decimal (0 without deletes).
  std::string relative_path(SegmentComponent component) const;
  // The segment's file names: all eight while include_temp_doc_store is
  // set, else all but the temporary store. The deletes name is always in.
  std::set<std::string> list_files() const;

  // A new registered record with the same identity, this max_doc, no
  // deletes and include_temp_doc_store set. The old one must have max_doc 0
  // and no deletes (a panic otherwise).
  SegmentMeta with_max_doc(uint32_t max_doc) &&;
  // The same with these deletes; more deleted documents than max_doc is a
  // panic ("There cannot be more deleted docs than there are docs.").
  SegmentMeta with_delete_meta(uint32_t num_deleted_docs, uint64_t opstamp) &&;

  const InnerSegmentMeta& inner() const { return *inner_; }
  // Handles on the same record.
  bool same_record(const SegmentMeta& o) const { return inner_ == o.inner_; }

 private:
  friend class SegmentMetaInventory;
  SegmentMeta(std::shared_ptr<const InnerSegmentMeta> inner, SegmentMetaInventory inventory)
      : inner_(std::move(inner)), inventory_(std::move(inventory)) {}
  std::shared_ptr<const InnerSegmentMeta> inner_;
  SegmentMetaInventory inventory_;
};

}  // namespace sorvane
