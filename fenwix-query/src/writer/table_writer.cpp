// Opening a writer and committing what it staged.
#include "fenwix/query/writer/table_writer.h"

#include <random>

#include <fmt/format.h>

#include "common/log.h"
#include "fenwix/catalog/commit.h"
#include "fenwix/core/spellings.h"
#include "fenwix/fts/fts.h"
#include "fenwix/query/writer/schema.h"

namespace fenwix::query {
namespace {

constexpr std::string_view kTarget = "fenwix_query::writer";

// "+" then digits only, no overflow; anything else is not checked.
std::optional<std::uint32_t> parse_u32(std::string_view s) {
  return core::u32_from_stored_text(s);
}

std::string_view metric_property(Metric m) {
  switch (m) {
    case Metric::Cosine: return "cosine";
    case Metric::Euclidean: return "euclidean";
    case Metric::DotProduct: return "dotproduct";
    case Metric::NormalizedCosine: return "normalized_cosine";
  }
  return "cosine";
}

std::string_view modality_property(core::Modality m) {
  switch (m) {
    case core::Modality::Text: return "text";
    case core::Modality::Image: return "image";
    case core::Modality::Audio: return "audio";
    case core::Modality::Video: return "video";
  }
  return "text";
}

Status check_properties(const core::VectorStoragePolicy& policy, const catalog::StringMap& props) {
  if (props.empty()) return {};
  if (auto it = props.find("fenwix.vector-dim"); it != props.end()) {
    if (auto table_dim = parse_u32(it->second); table_dim && *table_dim != policy.dim) {
      // Two models of one name that differ in length are still one model
      // asked with the wrong dimension: only another name is a model mismatch.
      auto stored = props.find("fenwix.embedding-model");
      if (policy.embedding_model && stored != props.end()) {
        const std::string_view table_model = stored->second;
        if (table_model.substr(0, table_model.find('@')) != policy.embedding_model->name)
          return fail(CoreError::embedding_model_mismatch(std::string(table_model), *table_dim,
                                                          policy.embedding_model->qualified_name(),
                                                          policy.dim));
      }
      return fail(CoreError::invalid_argument(fmt::format(
          "dim {} contradicts the table's dim {} (leave dim out to take the table's)", policy.dim,
          *table_dim)));
    }
  }
  if (policy.embedding_model) {
    if (auto it = props.find("fenwix.embedding-model"); it != props.end()) {
      const std::string_view stored = it->second;
      const std::string_view table_name = stored.substr(0, stored.find('@'));
      if (table_name != policy.embedding_model->name)
        FX_LOG_WARN(kTarget,
                    "fenwix: embedding model name changed: table has '{}', writing with '{}' "
                    "(dim={}). Vectors may be incompatible for similarity search.",
                    table_name, policy.embedding_model->name, policy.dim);
    }
  }
  return {};
}

// The table's own column, metric and precision for the ones the caller left
// at their defaults; a chosen one that differs is refused.
Status adopt_table_settings(core::VectorStoragePolicy& policy, const catalog::StringMap& props,
                            const PolicyChoices& chosen) {
  auto stored = [&](const char* key) -> const std::string* {
    auto it = props.find(key);
    return it == props.end() ? nullptr : &it->second;
  };
  auto refuse = [](std::string_view what, std::string_view asked, std::string_view table) {
    return fail(CoreError::invalid_argument(
        fmt::format("{} '{}' contradicts the table's {} '{}' (leave {} out to take the table's)",
                    what, asked, what, table, what)));
  };
  if (!chosen.dim) {
    const std::string* d = stored("fenwix.vector-dim");
    auto table_dim = d ? parse_u32(*d) : std::nullopt;
    if (!table_dim || *table_dim == 0)
      return fail(CoreError::invalid_argument(
          "the table does not record its vector dimension: pass dim"));
    policy.dim = *table_dim;
    if (policy.embedding_model) policy.embedding_model->dim = *table_dim;
  }
  if (const std::string* c = stored("fenwix.vector-column"); c && !c->empty() && *c != policy.column_name) {
    if (chosen.column) return refuse("vector_column", policy.column_name, *c);
    policy.column_name = *c;
  }
  if (const std::string* m = stored("fenwix.vector-metric")) {
    if (auto metric = core::metric_from_stored_text(*m); metric && *metric != policy.metric) {
      if (chosen.metric)
        return refuse("metric", core::argument_text(policy.metric), core::argument_text(*metric));
      policy.metric = *metric;
    }
  }
  if (const std::string* p = stored("fenwix.vector-precision")) {
    if (auto precision = core::precision_from_stored_text(*p); precision && *precision != policy.precision) {
      if (chosen.precision)
        return refuse("precision", core::argument_text(policy.precision), core::argument_text(*precision));
      policy.precision = *precision;
    }
  }
  return {};
}

}  // namespace

std::string new_writer_id() {
  std::random_device rd;
  std::uint8_t b[16];
  for (int i = 0; i < 16; i += 4) {
    const std::uint32_t r = rd();
    for (int j = 0; j < 4; ++j) b[i + j] = static_cast<std::uint8_t>(r >> (8 * j));
  }
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);  // variant 10
  std::string out;
  out.reserve(32);
  for (std::uint8_t x : b) out += fmt::format("{:02x}", x);
  return out;
}

TableWriter TableWriter::from_parts(std::shared_ptr<catalog::CatalogProvider> catalog,
                                    std::shared_ptr<store::Store> store,
                                    core::VectorStoragePolicy policy, catalog::TableIdent ident) {
  fenwix::fts::install();
  TableWriter w;
  w.policy_ = std::move(policy);
  w.ident_ = std::move(ident);
  w.writer_id_ = new_writer_id();
  w.catalog_ = std::move(catalog);
  w.store_ = std::move(store);
  w.file_seq_ = std::make_shared<std::atomic<std::uint32_t>>(0);
  return w;
}

Result<TableWriter> TableWriter::new_(core::VectorStoragePolicy policy, catalog::TableIdent ident,
                                      std::shared_ptr<catalog::CatalogProvider> catalog,
                                      std::shared_ptr<store::Store> store,
                                      std::uint8_t format_version, PolicyChoices chosen) {
  auto loaded = catalog->load_table(ident);
  bool created_here = false;
  if (!loaded) {
    created_here = true;
    // Only a definite "no such table" may lead to a new table: any other
    // failure (a damaged hint, an unreadable metadata file, a store error)
    // could hide a table whose history a new one would replace.
    if (!catalog::is_no_such_table(loaded.error())) return fail(std::move(loaded).error());
    if (!chosen.dim)
      return fail(CoreError::invalid_argument(fmt::format(
          "dim is needed to create a new table (no table at {}): pass dim, the length of the "
          "vectors", loaded.error().message())));
    catalog::CreateTableRequest request;
    request.policy = policy;
    request.format_version = format_version;
    request.partition_column_type = policy.partition_column_type;
    auto created = catalog->create_table(ident, request);
    loaded = catalog->load_table(ident);
    // A writer that lost a creation race to another one opens that table.
    if (!created && !loaded) return fail(std::move(created).error());
    if (!loaded) return fail(std::move(loaded).error());
  }
  FX_TRY(store->validate_key(loaded->location));
  FX_TRY(adopt_table_settings(policy, loaded->properties, chosen));
  FX_TRY(check_properties(policy, loaded->properties));
  // A table this call created is loaded again (another writer may have
  // committed to it meanwhile); an existing one was just loaded, and a
  // commit rebases an append onto the snapshot it lands on anyway.
  auto again = created_here ? catalog->load_table(ident) : loaded;
  std::optional<std::int64_t> base = again ? again->current_snapshot_id : std::nullopt;
  const catalog::LoadedTable& schema_source = again ? *again : *loaded;
  TableWriter w = from_parts(std::move(catalog), std::move(store), std::move(policy), std::move(ident));
  w.base_snapshot_id_ = base;
  w.table_location_ = loaded->location;
  w.field_ids_ = FieldIdPlan(schema_source.schema_fields, schema_source.last_column_id);
  w.partition_spec_ = schema_source.partition_spec;
  w.table_fields_ = schema_source.schema_fields;
  for (const auto& [k, v] : schema_source.properties)
    if (k.starts_with("fenwix.dim-")) w.table_vector_columns_.push_back(k.substr(11));
  return w;
}

std::string TableWriter::bm25_column_in(const arrow::RecordBatch& batch) const {
  const std::string& name = bm25_text_column_.value_or(std::string());
  if (name == "chunk_text" && !batch.GetColumnByName(name) && batch.GetColumnByName("text"))
    return "text";
  return name;
}

std::string TableWriter::data_file_key(std::uint32_t seq) const {
  return fmt::format("data/part-{}-{:05}.parquet", writer_id_, seq);
}

Result<std::int64_t> TableWriter::commit(TableWriter writer) {
  if (writer.staged_.empty()) {
    // Nothing to publish: the table's current snapshot. A load failure is
    // an error, never a snapshot id 0 that reads as success.
    FX_ASSIGN_OR_RETURN(auto table, writer.catalog_->load_table(writer.ident_));
    return table.current_snapshot_id.value_or(0);
  }
  catalog::SnapshotCommit commit;
  commit.parent_snapshot_id = writer.base_snapshot_id_;
  for (const auto& e : writer.staged_)
    if (e.batch_id) commit.unique_batch_ids.push_back(*e.batch_id);
  commit.data_files = std::move(writer.staged_);
  commit.bloom_pairs = std::move(writer.bloom_filters_);
  // The ids the files carry; the vector columns the files lack (extra
  // columns, pq-only files) are numbered after them, as they always come
  // last in the schema.
  commit.file_field_ids = writer.field_ids_.used();
  if (writer.written_schema_) {
    (void)writer.field_ids_.vector_id(writer.policy_);
    for (const auto& p : writer.extra_policies_) (void)writer.field_ids_.vector_id(p);
    commit.schema_update = writer.field_ids_.schema_update();
  }
  auto& props = commit.properties;
  if (writer.fts_) {
    std::string cols;
    for (const auto& c : writer.fts_->text_columns) {
      if (!cols.empty()) cols += ',';
      cols += c;
    }
    props["fenwix.fts.enabled"] = "true";
    props["fenwix.fts.text-columns"] = std::move(cols);
    props["fenwix.fts.tokenizer"] = writer.fts_->tokenizer;
  }
  for (const auto& p : writer.extra_policies_) {
    props[fmt::format("fenwix.dim-{}", p.column_name)] = std::to_string(p.dim);
    props[fmt::format("fenwix.metric-{}", p.column_name)] = std::string(metric_property(p.metric));
    if (p.modality)
      props[fmt::format("fenwix.modality-{}", p.column_name)] =
          std::string(modality_property(*p.modality));
  }
  commit.snapshot_id = catalog::now_micros();
  if (commit.snapshot_id <= 0)
    return fail(CoreError::catalog(
        "the system clock reads a time before the Unix epoch; no snapshot id can be formed"));
  commit.operation = catalog::SnapshotOperation::Append;
  return writer.catalog_->commit_snapshot(writer.ident_, std::move(commit));
}

}  // namespace fenwix::query
