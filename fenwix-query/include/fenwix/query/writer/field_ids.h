// The Parquet field ids of a writer's data files. Iceberg readers resolve a
// file's columns by field id, so every file must carry the ids the table
// schema gives its columns: the table's own ids (as loaded when the writer
// opened) for the columns it has, and for the writer's new columns the ids
// the commit's schema merge will give them: numbered from the table's last
// column id, in the order the writer first met them, each column's nested
// ids depth-first right after its own (as merge_writer_schema numbers
// them). The writer claims the ids of new columns of primitive type in
// the table's schema before writing them (TableWriter::claim_new_columns)
// and bases the plan on that schema again. The commit then hands the
// catalog the columns and ids used, and the catalog refuses the commit when
// the schema it lands on numbers them otherwise.
//
// A plan belongs to one writer and is used by one call at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <arrow/record_batch.h>
#include <arrow/type.h>

#include "common/json.h"
#include "fenwix/catalog/commit.h"
#include "fenwix/catalog/new_table.h"
#include "fenwix/core/schema.h"
#include "fenwix/query/writer/conform.h"

namespace fenwix::query {

class FieldIdPlan {
 public:
  FieldIdPlan() = default;
  // From the table's current schema; new ids start after last_column_id
  // (and after every id the fields use, should the two disagree).
  FieldIdPlan(std::span<const catalog::IcebergField> fields, std::int32_t last_column_id);

  // Whether `schema` or the vector column `vector_column` is a column the
  // plan has no id for yet.
  bool lacks(const arrow::Schema& schema, const std::string& vector_column) const;
  // Whether the plan has an id for the column `name`.
  bool knows(const std::string& name) const;
  // Bases the plan on a newer table schema (another commit may have added
  // columns since), so new columns are numbered after those. Done only while
  // the plan has numbered no column of its own and the newer schema gives
  // every column used so far the same id; returns whether it was done.
  bool rebase(std::span<const catalog::IcebergField> fields, std::int32_t last_column_id);
  // Whether the plan has numbered a column of its own (then it never rebases).
  bool numbered_new() const { return columns_.size() != table_columns_; }

  // Gives every top-level field of `schema` an id (a new one for a column
  // the table lacks), in field order.
  void assign(const arrow::Schema& schema);
  // The id of a vector column stored as fixed[dim x element size] (a new
  // one when the table lacks it).
  std::int32_t vector_id(const core::VectorStoragePolicy& policy);

  // `batch` with "PARQUET:field_id" on every top-level field (assigned here
  // when needed) and on the nested fields of list, struct and map columns
  // whose shape the column's Iceberg type matches. The columns are shared.
  std::shared_ptr<arrow::RecordBatch> annotate(const arrow::RecordBatch& batch);

  // Every column the plan knows (the table's, then the writer's new ones)
  // with its type, required flag and write default: what batches are
  // conformed to.
  std::vector<SchemaColumn> schema_columns() const;

  // Every column given an id so far, with its id, in the order ids were
  // handed out (the table's columns first): what the commit checks.
  std::vector<std::pair<std::string, std::int32_t>> used() const;
  // The commit's schema: the field objects of the used columns in that
  // order (the new ones in the order the merge must number them), the name
  // mapping of those fields and the last id handed out.
  catalog::SchemaUpdate schema_update() const;

 private:
  struct Column {
    std::string name;
    std::int32_t id = 0;
    common::json::Value type;  // the Iceberg type: a name or a nested object
    bool used = false;
    bool required = false;
    std::optional<common::json::Value> write_default;
  };
  Column& column(const std::string& name, const arrow::DataType& type);

  std::vector<Column> columns_;  // the table's, then the writer's new ones
  std::vector<std::size_t> order_;  // indexes of used columns, in order of use
  std::int32_t last_id_ = 0;
  std::size_t table_columns_ = 0;  // columns_[0, table_columns_) are the table's
};

}  // namespace fenwix::query
