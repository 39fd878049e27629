#include "fenwix/catalog/deletion_vectors.h"

#include <zlib.h>

#include <fmt/format.h>

#include "common/crc32.h"
#include "common/json.h"

namespace fenwix::catalog {
namespace {

void put_be32(Bytes& out, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
}

void put_le(Bytes& out, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

const AvroValue* resolved_field(const AvroValue& rec, std::string_view name) {
  const auto* f = rec.field(name);
  return f ? &f->resolved() : nullptr;
}

std::optional<std::int64_t> long_field(const AvroValue& rec, std::string_view name) {
  const auto* v = resolved_field(rec, name);
  if (v && (v->type == AvroType::Long || v->type == AvroType::Int)) return v->integer;
  return std::nullopt;
}

}  // namespace

Bytes deletion_vector_blob(std::span<const std::uint8_t> portable32, bool empty) {
  Bytes body = {0xD1, 0xD3, 0x39, 0x64};
  put_le(body, empty ? 0 : 1, 8);
  if (!empty) {
    put_le(body, 0, 4);  // key: the high 32 bits of the positions
    body.insert(body.end(), portable32.begin(), portable32.end());
  }
  Bytes out;
  out.reserve(body.size() + 8);
  put_be32(out, static_cast<std::uint32_t>(body.size()));
  out.insert(out.end(), body.begin(), body.end());
  const auto crc = crc32(0L, body.data(), static_cast<uInt>(body.size()));
  put_be32(out, static_cast<std::uint32_t>(crc));
  return out;
}

PuffinDeletionVector deletion_vector_puffin(std::span<const std::uint8_t> blob,
                                            std::string_view referenced_data_file,
                                            std::uint64_t cardinality) {
  PuffinDeletionVector p;
  p.blob_offset = 4;
  p.blob_length = blob.size();
  std::string footer;
  {
    common::json::Writer w(footer);
    w.begin_object();
    w.key("blobs");
    w.begin_array();
    w.begin_object();
    w.key("type");
    w.string(kDeletionVectorBlobType);
    w.key("fields");
    w.begin_array();
    w.end_array();
    w.key("snapshot-id");
    w.integer(-1);
    w.key("sequence-number");
    w.integer(-1);
    w.key("offset");
    w.integer(static_cast<std::int64_t>(p.blob_offset));
    w.key("length");
    w.integer(static_cast<std::int64_t>(p.blob_length));
    w.key("properties");
    w.begin_object();
    w.key("referenced-data-file");
    w.string(referenced_data_file);
    w.key("cardinality");
    w.string(std::to_string(cardinality));
    w.end_object();
    w.end_object();
    w.end_array();
    w.key("properties");
    w.begin_object();
    w.key("created-by");
    w.string("fenwix");
    w.end_object();
    w.end_object();
  }
  auto& out = p.bytes;
  const Bytes magic = {'P', 'F', 'A', '1'};
  out = magic;
  out.insert(out.end(), blob.begin(), blob.end());
  out.insert(out.end(), magic.begin(), magic.end());
  out.insert(out.end(), footer.begin(), footer.end());
  put_le(out, footer.size(), 4);
  put_le(out, 0, 4);  // flags: footer not compressed
  out.insert(out.end(), magic.begin(), magic.end());
  return p;
}

Result<RestatedDeletionVector> restate_deletion_vector(store::Store& store, const DataFileEntry& entry,
                                                       std::string puffin_path) {
  const DeletionVector& d = *entry.deletion_vector;
  const auto damaged = [&](std::string_view what) {
    return fail(CoreError::io({0, fmt::format("the deletion vector of {} ({}) is damaged: {}",
                                              entry.file_path, d.path, what)}));
  };
  if (d.length > UINT64_MAX - d.offset) return damaged("its range overflows");
  FX_ASSIGN_OR_RETURN(store::Bytes stored, store.get_range(d.path, d.offset, d.offset + d.length));
  const auto b = stored.span();
  if (d.crc32 && common::crc32(b) != *d.crc32) return damaged("its CRC-32 differs from its reference's");
  // The positions it holds, from the container descriptors (key, count - 1)
  // of the portable layout, with or without run containers.
  const auto u16 = [&](std::size_t at) { return static_cast<std::uint32_t>(b[at] | (b[at + 1] << 8)); };
  if (b.size() < 4) return damaged("it is too short");
  const std::uint32_t cookie = u16(0) | (u16(2) << 16);
  std::size_t n = 0, descriptors = 0;
  if (cookie == 12346) {
    if (b.size() < 8) return damaged("it is too short");
    n = u16(4) | (std::size_t{u16(6)} << 16);
    descriptors = 8;
  } else if ((cookie & 0xFFFF) == 12347) {
    n = (cookie >> 16) + 1;
    descriptors = 4 + (n + 7) / 8;
  } else {
    return damaged("unknown cookie value");
  }
  if (n > 65536 || descriptors + 4 * n > b.size()) return damaged("its containers run past its end");
  std::uint64_t cardinality = 0;
  for (std::size_t i = 0; i < n; ++i) cardinality += u16(descriptors + 4 * i + 2) + 1;
  if (d.cardinality >= 0 && cardinality != static_cast<std::uint64_t>(d.cardinality))
    return damaged("its positions differ in number from its reference's");

  auto puffin = deletion_vector_puffin(deletion_vector_blob(b, n == 0), entry.file_path, cardinality);
  RestatedDeletionVector out;
  DeletionVectorFile& f = out.file;
  f.file_path = std::move(puffin_path);
  f.referenced_data_file = entry.file_path;
  f.content_offset = static_cast<std::int64_t>(puffin.blob_offset);
  f.content_size_in_bytes = static_cast<std::int64_t>(puffin.blob_length);
  f.record_count = cardinality;
  f.file_size_in_bytes = puffin.bytes.size();
  f.partition_value = entry.partition_value;
  f.partition_empty_parts = entry.partition_empty_parts;
  out.bytes = std::move(puffin.bytes);
  return out;
}

Result<std::optional<std::vector<DeletionVectorFile>>> read_deletion_vector_manifest(
    std::span<const std::uint8_t> bytes, const ManifestInheritance& inherit) {
  FX_ASSIGN_OR_RETURN(auto container, read_avro_container(bytes));
  std::vector<DeletionVectorFile> out;
  const std::optional<std::vector<DeletionVectorFile>> other;  // holds other delete files
  for (const auto& rec : container.records) {
    if (!rec.is_record()) continue;
    if (auto status = long_field(rec, "status"); status && *status == 2) continue;  // DELETED
    const auto* df = resolved_field(rec, "data_file");
    if (!df || !df->is_record()) return other;
    const auto content = long_field(*df, "content");
    const auto* path = resolved_field(*df, "file_path");
    const auto* format = resolved_field(*df, "file_format");
    const auto* referenced = resolved_field(*df, "referenced_data_file");
    const auto offset = long_field(*df, "content_offset");
    const auto size = long_field(*df, "content_size_in_bytes");
    if (content != std::optional<std::int64_t>(1) || !path || path->type != AvroType::String ||
        !format || format->type != AvroType::String ||
        (format->text != "PUFFIN" && format->text != "puffin") || !referenced ||
        referenced->type != AvroType::String || !offset || !size || *offset < 0 || *size < 0)
      return other;
    DeletionVectorFile f;
    f.file_path = path->text;
    f.referenced_data_file = referenced->text;
    f.content_offset = *offset;
    f.content_size_in_bytes = *size;
    f.record_count = static_cast<std::uint64_t>(std::max<std::int64_t>(0, long_field(*df, "record_count").value_or(0)));
    f.file_size_in_bytes =
        static_cast<std::uint64_t>(std::max<std::int64_t>(0, long_field(*df, "file_size_in_bytes").value_or(0)));
    if (const auto* part = resolved_field(*df, "partition"))
      f.partition_value = partition_text_from_avro(*part, &f.partition_empty_parts);
    auto snap = long_field(rec, "snapshot_id");
    f.snapshot_id = snap ? snap : inherit.snapshot_id;
    if (!f.snapshot_id) f.snapshot_id = 0;
    auto seq = long_field(rec, "sequence_number");
    f.sequence_number = seq ? *seq : inherit.sequence_number.value_or(0);
    out.push_back(std::move(f));
  }
  return std::optional(std::move(out));
}

}  // namespace fenwix::catalog
