// Data-file entries, the extension record codec and the data-manifest
// decoder.
#include "fenwix/catalog/data_file_entry.h"

#include <algorithm>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <unordered_set>

#include "common/base64.h"
#include "common/log.h"
#include "record_io.h"

namespace fenwix::catalog {

namespace json = common::json;

std::string_view index_status_name(IndexStatus status) {
  switch (status) {
    case IndexStatus::Ready: return "ready";
    case IndexStatus::Indexing: return "indexing";
    case IndexStatus::Failed: return "failed";
  }
  return "ready";
}

// ---- Constructors and helpers -------------------------------------------

DataFileEntry DataFileEntry::indexed(std::string file_path, std::uint64_t record_count,
                                     std::uint64_t file_size_in_bytes,
                                     std::span<const float> centroid, float radius,
                                     std::string vector_column, std::uint64_t hnsw_offset,
                                     std::uint64_t hnsw_len, std::uint32_t vector_dim,
                                     std::span<const ExtraVectorIndex> extra_vector_indexes) {
  DataFileEntry e;
  e.file_path = std::move(file_path);
  e.record_count = record_count;
  e.file_size_in_bytes = file_size_in_bytes;
  e.centroid_b64 = encode_f32s_base64(centroid);
  e.radius = radius;
  e.hnsw_offset = hnsw_offset;
  e.hnsw_len = hnsw_len;
  e.vector_column = std::move(vector_column);
  e.vector_dim = vector_dim;
  e.extra_vector_indexes.assign(extra_vector_indexes.begin(), extra_vector_indexes.end());
  e.index_status = IndexStatus::Ready;
  return e;
}

DataFileEntry DataFileEntry::deferred(std::string file_path, std::uint64_t record_count,
                                      std::uint64_t file_size_in_bytes,
                                      std::span<const float> centroid, float radius,
                                      std::string vector_column, std::uint32_t vector_dim) {
  DataFileEntry e;
  e.file_path = std::move(file_path);
  e.record_count = record_count;
  e.file_size_in_bytes = file_size_in_bytes;
  e.centroid_b64 = encode_f32s_base64(centroid);
  e.radius = radius;
  e.vector_column = std::move(vector_column);
  e.vector_dim = vector_dim;
  e.index_status = IndexStatus::Indexing;
  return e;
}

std::optional<std::string_view> DataFileEntry::partition_part(std::size_t i) const {
  if (!partition_value) return std::nullopt;
  std::string_view rest = *partition_value;
  for (std::size_t k = 0; k < i; ++k) {
    const auto cut = rest.find('\x1f');
    if (cut == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(cut + 1);
  }
  const std::string_view part = rest.substr(0, rest.find('\x1f'));
  if (part.empty() && !std::binary_search(partition_empty_parts.begin(), partition_empty_parts.end(),
                                          static_cast<std::uint32_t>(i)))
    return std::nullopt;
  return part;
}

std::vector<std::string> DataFileEntry::batch_ids() const {
  if (!batch_id) return {};
  json::Reader r(*batch_id);
  std::vector<std::string> ids;
  auto ok = json::read_array(r, "a sequence", [&](json::Reader& rr) -> json::JsonStatus {
    auto s = rr.read_string();
    if (!s) return json::fail(s.error());
    ids.push_back(std::move(*s));
    return {};
  });
  if (ok && r.finish()) return ids;
  return {*batch_id};
}

std::optional<std::string> merge_batch_ids(std::span<const DataFileEntry> entries) {
  std::vector<std::string> kept;
  std::unordered_set<std::string> seen;
  for (const auto& e : entries)
    for (auto& id : e.batch_ids())
      if (seen.insert(id).second) kept.push_back(std::move(id));
  if (kept.empty()) return std::nullopt;
  std::string out;
  json::Writer w(out);
  w.begin_array();
  for (const auto& id : kept) w.string(id);
  w.end_array();
  return out;
}

std::string encode_f32s_base64(std::span<const float> values) {
  std::vector<std::uint8_t> bytes(values.size() * 4);
  for (std::size_t i = 0; i < values.size(); ++i) {
    auto bits = std::bit_cast<std::uint32_t>(values[i]);
    for (int k = 0; k < 4; ++k) bytes[i * 4 + k] = static_cast<std::uint8_t>(bits >> (8 * k));
  }
  return common::base64_encode(bytes);
}

std::optional<FileCentroid> decode_centroid(const DataFileEntry& entry, Metric metric) {
  if (!entry.centroid_b64) return std::nullopt;
  auto bytes = common::base64_decode(*entry.centroid_b64);
  if (!bytes) return std::nullopt;
  FileCentroid c;
  c.centroid.resize(bytes->size() / 4);
  for (std::size_t i = 0; i < c.centroid.size(); ++i) {
    std::uint32_t bits = 0;
    for (int k = 0; k < 4; ++k)
      bits |= static_cast<std::uint32_t>(static_cast<std::uint8_t>((*bytes)[i * 4 + k])) << (8 * k);
    c.centroid[i] = std::bit_cast<float>(bits);
  }
  c.radius = entry.radius ? *entry.radius : std::numeric_limits<float>::infinity();
  c.metric = metric;
  return c;
}

FenwixEntryExt DataFileEntry::extension() const {
  FenwixEntryExt x;
  x.centroid_b64 = centroid_b64;
  x.radius = radius;
  x.hnsw_offset = hnsw_offset;
  x.hnsw_len = hnsw_len;
  x.vector_column = vector_column;
  x.vector_dim = vector_dim;
  x.extra_vector_indexes = extra_vector_indexes;
  x.index_status = index_status;
  x.index_error = index_error;
  x.batch_id = batch_id;
  x.embedding_model = embedding_model;
  x.partition_value = partition_value;
  x.deletion_vector = deletion_vector;
  x.first_row_id = first_row_id;
  return x;
}

void DataFileEntry::set_extension(const FenwixEntryExt& x) {
  centroid_b64 = x.centroid_b64;
  radius = x.radius;
  hnsw_offset = x.hnsw_offset;
  hnsw_len = x.hnsw_len;
  vector_column = x.vector_column;
  vector_dim = x.vector_dim;
  extra_vector_indexes = x.extra_vector_indexes;
  index_status = x.index_status;
  index_error = x.index_error;
  batch_id = x.batch_id;
  embedding_model = x.embedding_model;
  partition_value = x.partition_value;
  deletion_vector = x.deletion_vector;
  first_row_id = x.first_row_id;
}

// ---- Extension record: writing ------------------------------------------

namespace {

// Shortest text that reads back as the same float (not the same double).
void write_float(json::Writer& w, float v) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  w.raw(std::string_view(buf, static_cast<std::size_t>(res.ptr - buf)));
}

void write_opt_string(json::Writer& w, std::string_view key, const std::optional<std::string>& v) {
  if (!v) return;
  w.key(key);
  w.string(*v);
}

}  // namespace

std::string encode_ext(const FenwixEntryExt& x) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  write_opt_string(w, "centroid_b64", x.centroid_b64);
  if (x.radius && std::isfinite(*x.radius)) {
    w.key("radius");
    write_float(w, *x.radius);
  }
  if (x.hnsw_offset) {
    w.key("hnsw_offset");
    w.unsigned_integer(*x.hnsw_offset);
  }
  if (x.hnsw_len) {
    w.key("hnsw_len");
    w.unsigned_integer(*x.hnsw_len);
  }
  write_opt_string(w, "vector_column", x.vector_column);
  if (x.vector_dim) {
    w.key("vector_dim");
    w.unsigned_integer(*x.vector_dim);
  }
  w.key("extra_vector_indexes");
  w.begin_array();
  for (const auto& e : x.extra_vector_indexes) {
    w.begin_object();
    w.key("column");
    w.string(e.column);
    w.key("dim");
    w.unsigned_integer(e.dim);
    w.key("hnsw_offset");
    w.unsigned_integer(e.hnsw_offset);
    w.key("hnsw_len");
    w.unsigned_integer(e.hnsw_len);
    w.key("centroid_b64");
    if (e.centroid_b64) w.string(*e.centroid_b64);
    else w.null();
    w.key("radius");
    if (e.radius && std::isfinite(*e.radius)) write_float(w, *e.radius);
    else w.null();
    w.end_object();
  }
  w.end_array();
  w.key("index_status");
  w.string(index_status_name(x.index_status));
  write_opt_string(w, "index_error", x.index_error);
  write_opt_string(w, "batch_id", x.batch_id);
  write_opt_string(w, "embedding_model", x.embedding_model);
  write_opt_string(w, "partition_value", x.partition_value);
  if (x.deletion_vector) {
    const auto& d = *x.deletion_vector;
    w.key("deletion_vector");
    w.begin_object();
    w.key("path");
    w.string(d.path);
    w.key("offset");
    w.unsigned_integer(d.offset);
    w.key("length");
    w.unsigned_integer(d.length);
    w.key("cardinality");
    w.integer(d.cardinality);
    if (d.crc32) {
      w.key("crc32");
      w.unsigned_integer(*d.crc32);
    }
    w.end_object();
  }
  if (x.first_row_id) {
    w.key("first_row_id");
    w.integer(*x.first_row_id);
  }
  w.end_object();
  return out;
}

// ---- Extension record: reading ------------------------------------------

namespace {

using detail::assign;

json::JsonResult<float> read_radius(json::Reader& r) {
  auto d = r.read_f64("f32");
  if (!d) return json::fail(d.error());
  // Beyond the float range (past FLT_MAX plus half an ulp) the nearest float
  // is the infinity; a plain cast would be undefined there.
  if (std::fabs(*d) >= 3.4028235677973366e38)
    return *d < 0 ? -std::numeric_limits<float>::infinity() : std::numeric_limits<float>::infinity();
  return static_cast<float>(*d);
}

using detail::read_i64;
using detail::read_u32;
using detail::read_u64;

constexpr std::string_view kExtraFields[] = {"column",   "dim",          "hnsw_offset",
                                             "hnsw_len", "centroid_b64", "radius"};
constexpr json::RecordShape kExtraShape{"ExtraVectorIndex", kExtraFields, 0b1111, 6};

json::JsonResult<ExtraVectorIndex> read_extra(json::Reader& r) {
  return json::read_record<ExtraVectorIndex>(
      r, kExtraShape, [&](ExtraVectorIndex& e, std::size_t i) -> json::JsonStatus {
        switch (i) {
          case 0: return assign(e.column, r.read_string());
          case 1: return assign(e.dim, r.read_u32());
          case 2: return assign(e.hnsw_offset, r.read_u64());
          case 3: return assign(e.hnsw_len, r.read_u64());
          case 4: return assign(e.centroid_b64, json::read_nullable_string(r));
          default: return assign(e.radius, json::read_nullable(r, read_radius));
        }
      });
}

constexpr std::string_view kDvFields[] = {"path", "offset", "length", "cardinality", "crc32"};
constexpr json::RecordShape kDvShape{"DeletionVector", kDvFields, 0b1111, 4};

json::JsonResult<DeletionVector> read_dv(json::Reader& r) {
  return json::read_record<DeletionVector>(
      r, kDvShape, [&](DeletionVector& d, std::size_t i) -> json::JsonStatus {
        switch (i) {
          case 0: return assign(d.path, r.read_string());
          case 1: return assign(d.offset, r.read_u64());
          case 2: return assign(d.length, r.read_u64());
          case 3: return assign(d.cardinality, r.read_i64());
          default: return assign(d.crc32, json::read_nullable(r, read_u32));
        }
      });
}

constexpr std::string_view kExtFields[] = {
    "centroid_b64",    "radius",       "hnsw_offset", "hnsw_len",        "vector_column",
    "vector_dim",      "extra_vector_indexes",        "index_status",    "index_error",
    "batch_id",        "embedding_model",             "partition_value", "deletion_vector",
    "first_row_id"};
constexpr json::RecordShape kExtShape{"FenwixEntryExt", kExtFields, 0, 6};
constexpr std::string_view kStatusNames[] = {"ready", "indexing", "failed"};

json::JsonResult<FenwixEntryExt> read_ext(json::Reader& r) {
  return json::read_record<FenwixEntryExt>(
      r, kExtShape, [&](FenwixEntryExt& x, std::size_t i) -> json::JsonStatus {
        switch (i) {
          case 0: return assign(x.centroid_b64, json::read_nullable_string(r));
          case 1: return assign(x.radius, json::read_nullable(r, read_radius));
          case 2: return assign(x.hnsw_offset, json::read_nullable(r, read_u64));
          case 3: return assign(x.hnsw_len, json::read_nullable(r, read_u64));
          case 4: return assign(x.vector_column, json::read_nullable_string(r));
          case 5: return assign(x.vector_dim, json::read_nullable(r, read_u32));
          case 6:
            return json::read_array(r, "a sequence", [&](json::Reader& rr) -> json::JsonStatus {
              auto e = read_extra(rr);
              if (!e) return json::fail(e.error());
              x.extra_vector_indexes.push_back(std::move(*e));
              return {};
            });
          case 7: {
            auto s = json::read_enum(r, kStatusNames, "enum IndexStatus");
            if (!s) return json::fail(s.error());
            x.index_status = static_cast<IndexStatus>(*s);
            return {};
          }
          case 8: return assign(x.index_error, json::read_nullable_string(r));
          case 9: return assign(x.batch_id, json::read_nullable_string(r));
          case 10: return assign(x.embedding_model, json::read_nullable_string(r));
          case 11: return assign(x.partition_value, json::read_nullable_string(r));
          case 12: return assign(x.deletion_vector, json::read_nullable(r, read_dv));
          default: return assign(x.first_row_id, json::read_nullable(r, read_i64));
        }
      });
}

}  // namespace

json::JsonResult<FenwixEntryExt> decode_ext(std::string_view text) {
  return json::read_document(text, read_ext);
}

// ---- Data manifests -------------------------------------------------------

namespace {

const AvroValue* resolved_field(const AvroValue& rec, std::string_view name) {
  const auto* f = rec.field(name);
  return f ? &f->resolved() : nullptr;
}

std::optional<std::int64_t> long_field(const AvroValue& rec, std::string_view name) {
  const auto* v = resolved_field(rec, name);
  if (v && v->type == AvroType::Long) return v->integer;
  return std::nullopt;
}

}  // namespace

std::optional<std::string> partition_text_from_avro(const AvroValue& partition,
                                                    std::vector<std::uint32_t>* empty_parts) {
  if (empty_parts) empty_parts->clear();
  if (!partition.is_record() || partition.children.empty()) return std::nullopt;
  std::vector<std::string> parts;
  std::vector<std::uint32_t> empties;
  std::size_t last = 0;  // parts up to the last one that is not null
  for (const auto& raw : partition.children) {
    // A null keeps its position as an empty part, so that the values after it
    // stay in their fields when the text is split again.
    if (raw.type == AvroType::Union && raw.children.size() == 1 &&
        raw.children[0].type == AvroType::Null) {
      parts.emplace_back();
      continue;
    }
    const auto& v = raw.resolved();
    if (v.type == AvroType::String) {
      if (v.text.empty()) empties.push_back(static_cast<std::uint32_t>(parts.size()));
      parts.push_back(v.text);
    } else if (v.type == AvroType::Int || v.type == AvroType::Long) {
      parts.push_back(std::to_string(v.integer));
    } else {
      parts.emplace_back();
      continue;
    }
    last = parts.size();
  }
  parts.resize(last);
  if (parts.empty()) return std::nullopt;
  if (empty_parts) *empty_parts = std::move(empties);
  std::string out = parts[0];
  for (std::size_t i = 1; i < parts.size(); ++i) {
    out += "\x1f";
    out += parts[i];
  }
  return out;
}

namespace {
// Whether `value` writes the tuple that reads back as `tuple`: the same
// text once its empty trailing parts are dropped.
bool same_partition_tuple(std::string_view value, std::string_view tuple) {
  while (!value.empty() && value.back() == '\x1f') value.remove_suffix(1);
  return value == tuple;
}
}  // namespace

Result<std::vector<DataFileEntry>> read_data_manifest(std::span<const std::uint8_t> bytes,
                                                      const ManifestInheritance& inherit) {
  FX_ASSIGN_OR_RETURN(auto container, read_avro_container(bytes));
  std::vector<DataFileEntry> out;
  for (const auto& rec : container.records) {
    if (!rec.is_record() || rec.children.empty()) continue;
    if (const auto* status = resolved_field(rec, "status");
        status && status->type == AvroType::Int && status->integer == 2)
      continue;  // DELETED: no longer part of the snapshot
    const auto* df = resolved_field(rec, "data_file");
    if (!df || !df->is_record() || df->children.empty()) continue;
    const auto* path = resolved_field(*df, "file_path");
    if (!path || path->type != AvroType::String) continue;

    DataFileEntry e;
    e.file_path = path->text;
    auto seq = long_field(rec, "sequence_number");
    e.sequence_number = seq ? *seq : inherit.sequence_number.value_or(0);
    auto snap = long_field(rec, "snapshot_id");
    e.snapshot_id = snap ? snap : inherit.snapshot_id;
    for (auto [name, dst] : {std::pair{"record_count", &e.record_count},
                             std::pair{"file_size_in_bytes", &e.file_size_in_bytes}}) {
      auto v = long_field(*df, name);
      if (v && *v < 0)
        return fail(CoreError::catalog(
            fmt::format("manifest entry {} has a negative {} ({})", e.file_path, name, *v)));
      *dst = v ? static_cast<std::uint64_t>(*v) : 0;
    }

    std::optional<FenwixEntryExt> ext;
    if (const auto* km = resolved_field(*df, "key_metadata"); km && km->type == AvroType::Bytes) {
      auto decoded = decode_ext(km->text);
      if (decoded) {
        ext = std::move(*decoded);
      } else {
        e.extension_error = decoded.error().to_string();
        FX_LOG_WARN("fenwix_catalog::avro_manifest",
                    "fenwix: extension record of {} does not decode ({}); the file reads as "
                    "foreign and its deletes and batch ids are unknown",
                    e.file_path, *e.extension_error);
      }
    }

    std::optional<DeletionVector> manifest_dv;
    if (const auto* dv = resolved_field(*df, "deletion_vector");
        dv && dv->is_record() && !dv->children.empty()) {
      const auto* p = resolved_field(*dv, "path");
      auto off = long_field(*dv, "offset");
      auto len = long_field(*dv, "length");
      if (p && p->type == AvroType::String && off && len && *off >= 0 && *len >= 0) {
        DeletionVector d{p->text, static_cast<std::uint64_t>(*off),
                         static_cast<std::uint64_t>(*len), -1};
        if (auto card = long_field(*dv, "cardinality")) d.cardinality = *card;
        manifest_dv = std::move(d);
      }
    }
    auto manifest_first_row = long_field(*df, "first_row_id");
    std::optional<std::string> manifest_partition;
    std::vector<std::uint32_t> empty_parts;
    if (const auto* part = resolved_field(*df, "partition"))
      manifest_partition = partition_text_from_avro(*part, &empty_parts);

    if (ext) e.set_extension(*ext);
    // The partition tuple cannot tell an empty part from a missing one at
    // the end ("eu\x1f" and "eu" both write day = null); the extension keeps
    // the writer's value byte for byte. The tuple wins where the two
    // disagree (a file without the extension, or rewritten by another
    // engine).
    if (manifest_partition) {
      if (!e.partition_value || !same_partition_tuple(*e.partition_value, *manifest_partition))
        e.partition_value = std::move(manifest_partition);
      e.partition_empty_parts = std::move(empty_parts);
    }
    if (!e.deletion_vector) e.deletion_vector = std::move(manifest_dv);
    if (manifest_first_row) e.first_row_id = manifest_first_row;
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace fenwix::catalog
