// The partition of a data file, from its rows. Iceberg readers prune by the
// partition tuple of a file's manifest entry and trust it to hold for every
// row, so the tuple is the transform of the rows' own values in the
// partition source columns; a batch whose rows fall into several partitions,
// or disagree with the partition value the writer was given, is refused
// before anything is stored.
//
// Pure; the batch's arrays are shared, never copied.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <arrow/record_batch.h>

#include "fenwix/catalog/new_table.h"
#include "fenwix/core/error.h"
#include "fenwix/core/schema.h"

namespace fenwix::query {

// DataFileEntry::partition_value and partition_empty_parts of a file.
struct FilePartition {
  std::optional<std::string> value;
  std::vector<std::uint32_t> empty_parts;
};

struct PartitionedBatch {
  std::shared_ptr<arrow::RecordBatch> batch;
  FilePartition partition;
};

// Places `batch` in the table's partition spec `spec` (`fields`: the table
// schema, which names each source column by id). Without a spec the batch
// is unchanged and the partition is the writer's own value through its
// transforms (transform_partition_value), a tag only the pruner reads.
//
// With a spec, per field, in spec order:
// - the writer's given value for it is the component of the policy's
//   partition_value (split at U+001F) at the position of the source column
//   among the policy's partition_fields, or at the field's position when the
//   policy has none; an empty component gives no value;
// - when the batch holds the source column, every row's value (a string as
//   it is, an integer in decimal, null as null) goes through the field's
//   transform (PartitionDef::apply_transform); all rows must give the same
//   result, and a given value must give it too;
// - when the batch lacks the column, the given value fills it for every row
//   (a string, or an int or long parsed from the text) and its transform is
//   the part; without a given value the part is null.
// Refused (InvalidArgument, nothing stored): a transform or type the writer
// cannot compute, a source column the schema does not name, a column of
// another type than strings or integers, rows in two partitions, rows that
// disagree with the given value, a given value that is no integer for an
// integer column.
Result<PartitionedBatch> partition_rows(const arrow::RecordBatch& batch,
                                        const std::optional<catalog::PartitionSpec>& spec,
                                        std::span<const catalog::IcebergField> fields,
                                        const core::VectorStoragePolicy& policy);

}  // namespace fenwix::query
