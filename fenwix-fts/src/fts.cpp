#include "fenwix/fts/fts.h"

#include <fmt/format.h>

#include <arrow/api.h>

#include "fenwix/fts/blob.h"
#include "sorvane/collector/top_docs.h"
#include "sorvane/directory/ram_directory.h"
#include "sorvane/indexer/index_writer.h"
#include "sorvane/query/query_parser.h"
#include "sorvane/query_grammar/grammar.h"
#include "sorvane/schema/document/de.h"
#include "sorvane/store/store_reader.h"
#include "sorvane/tokenizer/analyzers.h"

namespace fenwix::fts {
namespace {

constexpr std::string_view kRowId = "row_id";
constexpr std::string_view kText = "text";

CoreError fts_error(std::string_view what, const std::string& why) {
  return CoreError::fts(fmt::format("{}: {}", what, why));
}

sorvane::Schema index_schema(const std::string& tokenizer) {
  sorvane::SchemaBuilder b;
  sorvane::NumericOptions id;
  id.stored = true;
  sorvane::TextOptions text;
  text.indexing = sorvane::TextFieldIndexing{sorvane::RecordOption::Position, true, tokenizer};
  (void)b.add_field({std::string(kRowId), sorvane::FieldType::u64(id)});
  (void)b.add_field({std::string(kText), sorvane::FieldType::text(text)});
  return std::move(b).build();
}

// The batch's string columns among the listed ones, in list order.
std::vector<std::shared_ptr<arrow::Array>> text_arrays(const FtsSettings& settings, const arrow::RecordBatch& batch) {
  std::vector<std::shared_ptr<arrow::Array>> out;
  for (const std::string& name : settings.text_columns) {
    auto column = batch.GetColumnByName(name);
    if (!column) continue;
    const auto id = column->type_id();
    if (id == arrow::Type::STRING || id == arrow::Type::LARGE_STRING) out.push_back(std::move(column));
  }
  return out;
}

std::optional<std::string_view> value_at(const arrow::Array& a, std::int64_t row) {
  if (a.IsNull(row)) return std::nullopt;
  if (a.type_id() == arrow::Type::LARGE_STRING) return static_cast<const arrow::LargeStringArray&>(a).GetView(row);
  return static_cast<const arrow::StringArray&>(a).GetView(row);
}

// The blob's files: meta.json and the components of the segments it
// lists. Lock files and anything a merge or collection left behind stay
// out.
Result<std::vector<PackedFile>> committed_files(const sorvane::Index& index) {
  sorvane::SegmentMetaInventory inventory;
  auto meta = sorvane::load_metas(index.directory(), inventory);
  if (!meta) return fail(fts_error("commit", meta.error().to_string()));
  std::vector<PackedFile> files;
  auto add = [&](const std::string& name) -> Status {
    auto bytes = index.directory().atomic_read(name);
    if (!bytes) return fail(fts_error("commit", fmt::format("reading {}: {}", name, bytes.error().to_string())));
    files.push_back({name, std::move(*bytes)});
    return {};
  };
  FX_TRY(add(std::string(sorvane::kMetaFilepath)));
  for (const sorvane::SegmentMeta& segment : meta->segments)
    for (const std::string& name : segment.list_files()) {
      // A segment lists every component it may have; those it has exist.
      auto exists = index.directory().exists(name);
      if (exists && *exists) FX_TRY(add(name));
    }
  return files;
}

Result<std::unique_ptr<sorvane::Query>> parse_with_fallbacks(const FtsIndex& index, std::string_view raw) {
  const sorvane::QueryParser parser = sorvane::QueryParser::for_index(index.index, {index.text});
  if (auto q = parser.parse_query(raw)) return std::move(*q);

  std::string plain(raw);
  for (char& c : plain)
    if (sorvane::query_grammar::is_syntax_char(c)) c = ' ';
  const auto first = plain.find_first_not_of(" \t\n\r\f\v");
  plain = first == std::string::npos ? std::string() : plain.substr(first, plain.find_last_not_of(" \t\n\r\f\v") - first + 1);
  if (auto q = parser.parse_query(plain)) return std::move(*q);

  std::string quoted;
  std::size_t at = 0;
  while (at < raw.size()) {
    const auto start = raw.find_first_not_of(" \t\n\r\f\v", at);
    if (start == std::string_view::npos) break;
    auto end = raw.find_first_of(" \t\n\r\f\v", start);
    if (end == std::string_view::npos) end = raw.size();
    if (!quoted.empty()) quoted += ' ';
    quoted += '"';
    for (char c : raw.substr(start, end - start)) {
      if (c == '\\' || c == '"') quoted += '\\';
      quoted += c;
    }
    quoted += '"';
    at = end;
  }
  auto q = parser.parse_query(quoted);
  if (!q) return fail(fts_error("parse query", q.error().to_string()));
  return std::move(*q);
}

file::FtsBuildResult build_hook(const FtsSettings& settings, const arrow::RecordBatch& batch) {
  return fts::build_fts_index(settings, batch);
}

}  // namespace

std::optional<FtsSettings> fts_settings_from_properties(
    const std::map<std::string, std::string, std::less<>>& properties) {
  const auto enabled = properties.find("fenwix.fts.enabled");
  if (enabled == properties.end() || enabled->second != "true") return std::nullopt;
  FtsSettings s;
  s.enabled = true;
  const auto cols = properties.find("fenwix.fts.text-columns");
  const std::string list = cols == properties.end() ? "chunk_text" : cols->second;
  std::size_t start = 0;
  while (start <= list.size()) {
    const auto comma = list.find(',', start);
    std::string c = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    // The list is stored as the user typed it: "body, title" names "title".
    const auto first = c.find_first_not_of(" \t");
    c = first == std::string::npos ? std::string() : c.substr(first, c.find_last_not_of(" \t") - first + 1);
    if (!c.empty()) s.text_columns.push_back(std::move(c));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  const auto tok = properties.find("fenwix.fts.tokenizer");
  s.tokenizer = tok == properties.end() ? "default" : tok->second;
  return s;
}

Status check_tokenizer(std::string_view name) {
  sorvane::TokenizerManager manager;
  sorvane::register_builtin_analyzers(manager);
  if (manager.get(name)) return {};
  std::string known;
  for (std::string_view k : {"cjk_ngram", "default", "en_stem"})
    if (manager.get(k)) known += (known.empty() ? "" : ", ") + std::string(k);
  return fail(CoreError::invalid_argument(
      fmt::format("unknown fts_tokenizer '{}' (known: {})", name, known)));
}

file::FtsBuildResult build_fts_index(const FtsSettings& settings, const arrow::RecordBatch& batch) {
  const auto arrays = text_arrays(settings, batch);
  if (arrays.empty()) return std::optional<parquet::Bytes>();
  sorvane::Index index = sorvane::Index::create_in_ram(index_schema(settings.tokenizer));
  sorvane::register_builtin_analyzers(index.tokenizers());
  if (!index.tokenizers().get(settings.tokenizer))
    return fail(CoreError::fts(fmt::format("unknown tokenizer '{}'", settings.tokenizer)));
  const sorvane::Field row_id = 0, text = 1;
  {
    // One indexing thread: one segment in row order, whatever the machine.
    auto writer = sorvane::IndexWriter::create_with_cpus(index, settings.index_budget, 1);
    if (!writer) return fail(fts_error("writer init", writer.error().to_string()));
    for (std::int64_t row = 0; row < batch.num_rows(); ++row) {
      sorvane::Document doc;
      doc.field_values.reserve(1 + arrays.size());
      doc.add_field_value(row_id, sorvane::OwnedValue::u64(static_cast<std::uint64_t>(row)));
      for (const auto& a : arrays)
        if (auto v = value_at(*a, row)) doc.add_field_value(text, sorvane::OwnedValue::str(std::string(*v)));
      auto added = writer->add_document(std::move(doc));
      if (!added) return fail(CoreError::fts(fmt::format("add_document row {}: {}", row, added.error().to_string())));
    }
    auto committed = writer->commit();
    if (!committed) return fail(fts_error("commit", committed.error().to_string()));
  }
  // The writer is gone: no merge or collection touches the files now.
  FX_ASSIGN_OR_RETURN(auto files, committed_files(index));
  FX_ASSIGN_OR_RETURN(auto blob, pack_fts_blob(std::move(files)));
  return std::optional<parquet::Bytes>(std::move(blob));
}

Result<FtsIndex> open_fts_index(std::span<const std::uint8_t> blob) {
  FX_ASSIGN_OR_RETURN(const UnpackedBlob unpacked, unpack_fts_blob_views(blob));
  // The directory's files are views of the one unpacked buffer.
  sorvane::RamDirectory ram;
  for (const UnpackedFile& f : unpacked.files) {
    auto written = ram.atomic_write_shared(f.name, sorvane::OwnedBytes(unpacked.buffer, f.bytes.data(), f.bytes.size()));
    if (!written) return fail(fts_error("open index", written.error().display()));
  }
  auto managed = sorvane::ManagedDirectory::wrap(ram.box_clone());
  if (!managed) return fail(fts_error("open index", managed.error().to_string()));
  sorvane::SegmentMetaInventory inventory;
  auto meta = sorvane::load_metas(*managed, inventory);
  if (!meta) return fail(fts_error("open index", meta.error().to_string()));
  sorvane::Index index = sorvane::Index::open_with_directory(std::move(*managed), *meta, inventory);
  sorvane::register_builtin_analyzers(index.tokenizers());
  auto row_id = index.schema().get_field(kRowId);
  auto text = index.schema().get_field(kText);
  if (!row_id || !text) return fail(fts_error("open index", "the index has no row_id or text field"));
  auto reader = sorvane::IndexReaderBuilder(index).reload_policy(sorvane::ReloadPolicy::Manual).build();
  if (!reader) return fail(fts_error("open index", reader.error().to_string()));
  return FtsIndex{std::move(index), std::move(*reader), *row_id, *text, unpacked.buffer_size};
}

Result<std::unique_ptr<sorvane::Query>> parse_fts_query(const FtsIndex& index, std::string_view query) {
  return parse_with_fallbacks(index, query);
}

Result<FtsRowIds> read_fts_row_ids(const FtsIndex& index) {
  const auto searcher = index.reader.searcher();
  FtsRowIds out;
  out.reserve(searcher->segment_readers().size());
  for (std::uint32_t ord = 0; ord < searcher->segment_readers().size(); ++ord) {
    const sorvane::SegmentReader& segment = searcher->segment_reader(ord);
    std::vector<std::uint64_t> ids(segment.max_doc(), kFtsRowIdUnknown);
    auto store = sorvane::StoreReader::open(segment.store_file(), 0);
    if (!store) return fail(fts_error("fetch doc", store.error().to_string()));
    auto it = store->iter_raw_docs();
    std::size_t doc = 0;
    while (auto bytes = it.next()) {
      if (!*bytes) return fail(fts_error("fetch doc", bytes->error().to_string()));
      if (doc >= ids.size()) return fail(fts_error("fetch doc", "the store holds more documents than the segment"));
      auto fields = sorvane::deserialize_stored_document((*bytes)->as_slice());
      if (!fields) return fail(fts_error("fetch doc", sorvane::SorvaneError(std::move(fields.error())).to_string()));
      for (const auto& [field, value] : *fields)
        if (field == index.row_id)
          if (const std::uint64_t* id = value.as_u64()) ids[doc] = *id;
      ++doc;
    }
    out.push_back(std::move(ids));
  }
  return out;
}

Result<std::vector<std::pair<std::uint64_t, float>>> search_fts_query(const FtsIndex& index,
                                                                      const sorvane::Query& query,
                                                                      std::uint64_t limit, float above,
                                                                      const FtsRowIds* row_ids) {
  auto top = sorvane::TopDocs::with_limit(static_cast<std::size_t>(limit));
  if (!top) return fail(fts_error("search", top.error().to_string()));
  const auto searcher = index.reader.searcher();
  auto weight = query.weight(sorvane::EnableScoring::enabled(*searcher, searcher->schema()));
  if (!weight) return fail(fts_error("search", weight.error().to_string()));
  // As the collector gathers each segment, except that the threshold starts
  // at `above`: documents at or below it are never scored into the list.
  const std::size_t n = static_cast<std::size_t>(limit);
  std::vector<sorvane::TopDocs::SegmentFruit> fruits;
  fruits.reserve(searcher->segment_readers().size());
  for (std::uint32_t ord = 0; ord < searcher->segment_readers().size(); ++ord) {
    const sorvane::SegmentReader& segment = searcher->segment_reader(ord);
    sorvane::TopNComputer computer(n);
    sorvane::Result<void> r;
    if (const auto& alive = segment.alive_bitset(); alive && segment.has_deletes()) {
      // Deleted documents neither enter nor move the threshold.
      float threshold = above;
      r = (*weight)->for_each_pruning_top_n(n, above, segment, [&](std::uint32_t d, float s) {
        if (!alive->is_deleted(d)) threshold = std::max(computer.push(s, d), above);
        return threshold;
      });
    } else {
      r = (*weight)->for_each_pruning_top_n(n, above, segment, [&](std::uint32_t d, float s) {
        return std::max(computer.push(s, d), above);
      });
    }
    if (!r) return fail(fts_error("search", r.error().to_string()));
    // Damaged postings end early: what the segment gave is not its answer.
    if (segment.postings_damaged())
      return fail(fts_error("search", sorvane::damaged_postings(segment).to_string()));
    sorvane::TopDocs::SegmentFruit fruit;
    for (auto [score, doc] : std::move(computer).into_sorted_vec()) fruit.emplace_back(score, sorvane::DocAddress{ord, doc});
    fruits.push_back(std::move(fruit));
  }
  const auto found = top->merge_fruits(std::move(fruits));
  std::vector<std::pair<std::uint64_t, float>> out;
  out.reserve(found.size());
  for (const auto& [score, address] : found) {
    if (row_ids && address.segment_ord < row_ids->size()) {
      const auto& ids = (*row_ids)[address.segment_ord];
      if (address.doc_id < ids.size() && ids[address.doc_id] != kFtsRowIdUnknown) {
        out.emplace_back(ids[address.doc_id], score);
        continue;
      }
    }
    auto doc = searcher->doc(address);
    if (!doc) return fail(fts_error("fetch doc", doc.error().to_string()));
    const std::uint64_t* id = nullptr;
    for (const auto& [field, value] : *doc)
      if (field == index.row_id) id = value.as_u64();
    if (!id) return fail(fts_error("fetch doc", "the document has no row id"));
    out.emplace_back(*id, score);
  }
  return out;
}

Result<std::vector<std::pair<std::uint64_t, float>>> search_fts_blob(const FtsIndex& index, std::string_view query,
                                                                     std::uint64_t limit) {
  FX_ASSIGN_OR_RETURN(auto parsed, parse_with_fallbacks(index, query));
  return search_fts_query(index, *parsed, limit, sorvane::kLowestScore, nullptr);
}

void install() {
  // An atomic store of the same value: safe to repeat from any thread.
  file::set_fts_index_builder(&build_hook);
}

}  // namespace fenwix::fts
