#pragma once
// The index metadata file "meta.json": committed segments, schema,
// settings, the opstamp of the last commit and an optional payload.
//
// Writing gives the exact pretty text consumers compare (two blanks per
// level, fixed member order, omitted members: no "sort_by_field" without a
// sort field, no "docstore_compress_dedicated_thread" while it is true, no
// "payload" without one; "deletes" written as null). Reading is lenient:
// members in any order, unknown members skipped, a repeated one refused,
// every record also as an array of its values in field order, segment ids
// in any UUID text form, at most 127 nested levels.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "sorvane/index/segment_meta.h"
#include "sorvane/schema/schema.h"
#include "sorvane/store/compressor.h"

namespace sorvane {

enum class Order : uint8_t { Asc, Desc };

struct IndexSortByField {
  std::string field;
  Order order = Order::Asc;
  bool operator==(const IndexSortByField&) const = default;
};

struct IndexSettings {
  std::optional<IndexSortByField> sort_by_field;
  Compressor docstore_compression = Compressor::None;
  bool docstore_compress_dedicated_thread = true;
  uint64_t docstore_blocksize = 16384;
  bool operator==(const IndexSettings&) const = default;
};

struct IndexMeta {
  IndexSettings index_settings;
  std::vector<SegmentMeta> segments;  // in the order indexing keeps
  Schema schema;
  uint64_t opstamp = 0;
  std::optional<std::string> payload;
};

// What is read: the segments not yet registered.
struct UntrackedIndexMeta {
  std::vector<InnerSegmentMeta> segments;
  IndexSettings index_settings;
  Schema schema;
  uint64_t opstamp = 0;
  std::optional<std::string> payload;

  // Registers every segment, in file order.
  IndexMeta track(const SegmentMetaInventory& inventory) &&;
};

// The pretty text, without a final line feed.
std::string index_meta_to_json(const IndexMeta& meta);
// One whole document; nothing but blanks may follow it. A segment with more
// deleted documents than max_doc is refused.
common::json::JsonResult<UntrackedIndexMeta> untracked_index_meta_from_json(std::string_view text);

}  // namespace sorvane
