// The catalog interface's own bodies and the path-segment encoding.
#include "fenwix/catalog/catalog_provider.h"

#include <fmt/format.h>

#include "fenwix/core/spellings.h"

namespace fenwix::catalog {

CatalogProvider::~CatalogProvider() = default;

namespace {
constexpr std::string_view kNoSuchTable = "no such table ";
}  // namespace

CoreError no_such_table(const TableIdent& ident, std::string_view location) {
  return CoreError::catalog(fmt::format("{}{}.{} at {}", kNoSuchTable, ident.namespace_,
                                        ident.name, location));
}

bool is_no_such_table(const CoreError& error) {
  return error.is(CoreError::Kind::Catalog) && error.message().starts_with(kNoSuchTable);
}

Result<IcebergMetadata> CatalogProvider::load_raw_metadata(const TableIdent&) const {
  return fail(CoreError::catalog("load_raw_metadata not supported by this catalog backend"));
}

Result<std::vector<IcebergSnapshot>> CatalogProvider::list_snapshots(
    const TableIdent& ident) const {
  FX_ASSIGN_OR_RETURN(auto metadata, load_raw_metadata(ident));
  return std::move(metadata.snapshots);
}

Result<TableSnapshot> CatalogProvider::load_snapshot(const TableIdent& ident) const {
  FX_ASSIGN_OR_RETURN(LoadedTable table, load_table(ident));
  TableSnapshot out{std::move(table), {}, std::vector<EqualityDeleteFile>{}};
  if (const auto id = out.table.current_snapshot_id; id && *id != -1) {
    FX_ASSIGN_OR_RETURN(out.files, list_files(ident, id));
    out.equality_deletes = list_equality_delete_files(ident, id);
  }
  return out;
}

SchemaChange vector_column_change(const core::VectorStoragePolicy& policy) {
  const auto& c = policy.column_name;
  SchemaChange change;
  change.properties[fmt::format("fenwix.dim-{}", c)] = std::to_string(policy.dim);
  change.properties[fmt::format("fenwix.metric-{}", c)] =
      std::string(core::property_text(policy.metric));
  change.properties[fmt::format("fenwix.precision-{}", c)] =
      std::string(core::property_text(policy.precision));
  if (policy.pre_normalize) change.properties[fmt::format("fenwix.pre-normalize-{}", c)] = "true";
  if (policy.hnsw_m)
    change.properties[fmt::format("fenwix.hnsw-m-{}", c)] = std::to_string(*policy.hnsw_m);
  if (policy.hnsw_ef_construction)
    change.properties[fmt::format("fenwix.hnsw-ef-construction-{}", c)] =
        std::to_string(*policy.hnsw_ef_construction);
  NewColumn col;
  col.name = c;
  // The data files store the column as fixed-width binary; declaring it
  // "binary" would make Iceberg readers refuse the files.
  col.iceberg_type = vector_column_type(policy.dim, policy.precision);
  col.required = false;
  col.doc = fmt::format("Vector column {} dim={} metric={}", c, policy.dim,
                        core::json_spelling(policy.metric));
  change.new_columns.push_back(std::move(col));
  return change;
}

Result<std::int32_t> CatalogProvider::add_vector_column(
    const TableIdent& ident, const core::VectorStoragePolicy& policy) const {
  return evolve_schema(ident, vector_column_change(policy));
}

std::string encode_path_segment(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '.' || c == '_' || c == '~';
    if (keep) out.push_back(static_cast<char>(c));
    else out += fmt::format("%{:02X}", c);
  }
  return out;
}

}  // namespace fenwix::catalog
