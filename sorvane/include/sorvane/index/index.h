#pragma once
// Opening, creating and saving an index's persistent state, and the least
// handle of an open index.
//
// Opening an existing index is composed by the caller: wrap its directory
// in a ManagedDirectory, make an empty SegmentMetaInventory, load_metas,
// then Index::open_with_directory.
#include <memory>
#include <optional>
#include <string_view>

#include "sorvane/core/executor.h"
#include "sorvane/directory/directory.h"
#include "sorvane/directory/managed_directory.h"
#include "sorvane/error.h"
#include "sorvane/index/index_meta.h"
#include "sorvane/index/segment_id.h"
#include "sorvane/index/segment_meta.h"
#include "sorvane/schema/schema.h"
#include "sorvane/tokenizer/tokenizer_manager.h"

namespace sorvane {

inline constexpr std::string_view kMetaFilepath = "meta.json";

// Reads "meta.json" whole and registers its segments in `inventory`.
// Errors: OpenReadError (a missing file is FileDoesNotExist); DataCorruption
// for "meta.json" with "Meta file does not contain valid utf8 file." or
// "Meta file cannot be deserialized. Error(\"…\", line: L, column: C).
// Content: \"…\"" (content after its first 1,000 bytes cut with "…").
// Never writes.
Result<IndexMeta> load_metas(const Directory& directory, const SegmentMetaInventory& inventory);
// Writes the pretty text and one line feed: sync_directory first, then the
// atomic write of "meta.json" (a failure of either is IoError; a failed
// write leaves the old file). Takes no lock: the caller serialises saves.
Result<void> save_metas(const IndexMeta& meta, const Directory& directory);
// The metadata of a brand-new index (no segments, opstamp 0, no payload),
// then one more sync_directory.
Result<void> save_new_metas(const Schema& schema, const IndexSettings& settings,
                            const Directory& directory);

class Segment;

// The handle of an open index. Copies are cheap and share the directory,
// schema and inventory.
class Index {
 public:
  // Holds the directory, a copy of the settings, the schema and the given
  // inventory; cannot fail and writes nothing.
  static Index open_with_directory(ManagedDirectory directory, const IndexMeta& meta,
                                   SegmentMetaInventory inventory);
  // A new index in a fresh in-memory directory with the default settings;
  // cannot fail (there is no sort field to check).
  static Index create_in_ram(Schema schema);

  // A new segment: a version-4 identity from the index's random source,
  // registered with max_doc 0, no deletes and include_temp_doc_store set.
  Segment new_segment() const;

  const IndexSettings& settings() const { return settings_; }
  const ManagedDirectory& directory() const { return *directory_; }
  const Schema& schema() const { return schema_; }
  const SegmentMetaInventory& inventory() const { return inventory_; }
  // The analyzers of indexed text, and those of tokenized fast fields; both
  // start with "default" and are shared by every copy of the handle.
  const TokenizerManager& tokenizers() const { return tokenizers_; }
  const TokenizerManager& fast_field_tokenizer() const { return fast_field_tokenizers_; }
  // Where searches of this index collect their segments: one thread
  // unless set otherwise. Shared by every copy of the handle made after.
  const std::shared_ptr<const Executor>& search_executor() const { return executor_; }
  // A pool of `num_threads` threads named "search-" and a number;
  // InvalidArgument for 0.
  Result<void> set_multithread_executor(size_t num_threads);
  // Replaces where new segment ids come from (os_random_bytes by default).
  void set_segment_id_source(RandomBytesSource source) { id_source_ = std::move(source); }

 private:
  Index(std::shared_ptr<const ManagedDirectory> directory, IndexSettings settings, Schema schema,
        SegmentMetaInventory inventory)
      : directory_(std::move(directory)), settings_(std::move(settings)),
        schema_(std::move(schema)), inventory_(std::move(inventory)) {}
  std::shared_ptr<const ManagedDirectory> directory_;
  IndexSettings settings_;
  Schema schema_;
  SegmentMetaInventory inventory_;
  RandomBytesSource id_source_ = os_random_bytes;
  TokenizerManager tokenizers_ = TokenizerManager::with_default();
  TokenizerManager fast_field_tokenizers_ = TokenizerManager::with_default();
  std::shared_ptr<const Executor> executor_ = Executor::single_thread();
};

// The inputs of index creation.
class IndexBuilder {
 public:
  IndexBuilder& settings(IndexSettings s) {
    settings_ = std::move(s);
    return *this;
  }
  IndexBuilder& schema(Schema s) {
    schema_ = std::move(s);
    return *this;
  }
  IndexBuilder& segment_id_source(RandomBytesSource source) {
    id_source_ = std::move(source);
    return *this;
  }

  // InvalidArgument "no schema passed"; with a sort field, "Field to sort
  // index {} not found in schema" or "Field {} is no fast field. Field
  // needs to be a single value fast field to be used to sort an index".
  Result<void> validate() const;
  // Validates, wraps a fresh in-memory directory in a managed one, saves
  // the new index's meta.json there and opens the index. Nothing is written
  // when validation fails.
  Result<Index> create_in_ram() const;

 private:
  IndexSettings settings_;
  std::optional<Schema> schema_;
  RandomBytesSource id_source_;
};

}  // namespace sorvane
