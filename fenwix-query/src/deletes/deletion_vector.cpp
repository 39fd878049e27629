// Deletion vectors: the portable Roaring codec, the ".dvd" container file,
// loading, and delete_rows.
#include <bit>
#include <cstring>

#include <fmt/format.h>

#include "common/crc32.h"
#include "common/log.h"
#include "commit_retry.h"
#include "fenwix/catalog/commit.h"
#include "fenwix/query/deletes/deletes.h"
#include "fenwix/query/index_jobs/build.h"

namespace fenwix::query::deletes {
namespace {

constexpr std::uint32_t kCookieNoRuns = 12346;
constexpr std::uint32_t kCookieRuns = 12347;
constexpr std::size_t kArrayLimit = 4096;
constexpr char kTarget[] = "fenwix_query::delete";

void put_u16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}
void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put_u64(std::vector<std::uint8_t>& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// A bounds-checked little-endian cursor whose only error is the one a
// short read gives.
struct Cursor {
  std::span<const std::uint8_t> b;
  std::size_t pos = 0;
  bool take(std::size_t n) {
    if (n > b.size() - pos) return false;
    pos += n;
    return true;
  }
  bool u16(std::uint16_t& v) {
    if (2 > b.size() - pos) return false;
    v = static_cast<std::uint16_t>(b[pos] | (b[pos + 1] << 8));
    pos += 2;
    return true;
  }
  bool u32(std::uint32_t& v) {
    if (4 > b.size() - pos) return false;
    v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | b[pos + static_cast<std::size_t>(i)];
    pos += 4;
    return true;
  }
  bool u64(std::uint64_t& v) {
    if (8 > b.size() - pos) return false;
    v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | b[pos + static_cast<std::size_t>(i)];
    pos += 8;
    return true;
  }
};

CoreError bitmap_error(std::string_view what) { return CoreError::io({0, std::string(what)}); }

}  // namespace

std::vector<std::uint8_t> serialize_portable_bitmap(const Bitmap& bitmap) {
  // Containers: (key, low values) in key order.
  std::vector<std::pair<std::uint16_t, std::vector<std::uint16_t>>> containers;
  for (std::uint32_t v : bitmap) {
    const auto key = static_cast<std::uint16_t>(v >> 16);
    if (containers.empty() || containers.back().first != key) containers.push_back({key, {}});
    containers.back().second.push_back(static_cast<std::uint16_t>(v & 0xFFFF));
  }
  const std::size_t n = containers.size();
  std::vector<std::uint8_t> out;
  out.reserve(8 + 8 * n + bitmap.cardinality() * 2);
  put_u32(out, kCookieNoRuns);
  put_u32(out, static_cast<std::uint32_t>(n));
  for (const auto& [key, values] : containers) {
    put_u16(out, key);
    put_u16(out, static_cast<std::uint16_t>(values.size() - 1));
  }
  std::uint32_t offset = static_cast<std::uint32_t>(8 + 8 * n);
  for (const auto& [key, values] : containers) {
    put_u32(out, offset);
    offset += values.size() > kArrayLimit ? 8192u : static_cast<std::uint32_t>(2 * values.size());
  }
  for (const auto& [key, values] : containers) {
    if (values.size() > kArrayLimit) {
      std::uint64_t words[1024] = {};
      for (std::uint16_t v : values) words[v >> 6] |= std::uint64_t{1} << (v & 63);
      for (std::uint64_t w : words) put_u64(out, w);
    } else {
      for (std::uint16_t v : values) put_u16(out, v);
    }
  }
  return out;
}

Result<Bitmap> deserialize_portable_bitmap(std::span<const std::uint8_t> bytes) {
  Cursor c{bytes};
  std::uint32_t cookie = 0;
  if (!c.u32(cookie)) return fail(bitmap_error("failed to fill whole buffer"));
  std::uint32_t size = 0;
  bool has_runs = false;
  std::vector<std::uint8_t> run_flags;
  if (cookie == kCookieNoRuns) {
    if (!c.u32(size)) return fail(bitmap_error("failed to fill whole buffer"));
  } else if ((cookie & 0xFFFF) == kCookieRuns) {
    has_runs = true;
    size = (cookie >> 16) + 1;
  } else {
    return fail(bitmap_error("unknown cookie value"));
  }
  if (size > 65536) return fail(bitmap_error("size is greater than supported"));
  if (has_runs) {
    const std::size_t flag_bytes = (size + 7) / 8;
    if (flag_bytes > bytes.size() - c.pos) return fail(bitmap_error("failed to fill whole buffer"));
    run_flags.assign(bytes.begin() + static_cast<std::ptrdiff_t>(c.pos),
                     bytes.begin() + static_cast<std::ptrdiff_t>(c.pos + flag_bytes));
    c.pos += flag_bytes;
  }
  std::vector<std::pair<std::uint16_t, std::uint32_t>> desc;  // key, cardinality
  desc.reserve(std::min<std::size_t>(size, (bytes.size() - c.pos) / 4));
  for (std::uint32_t i = 0; i < size; ++i) {
    std::uint16_t key = 0, card = 0;
    if (!c.u16(key) || !c.u16(card)) return fail(bitmap_error("failed to fill whole buffer"));
    desc.push_back({key, std::uint32_t{card} + 1});
  }
  // Payload offsets (not needed to read the containers in order).
  if ((!has_runs || size >= 4) && !c.take(std::size_t{4} * size))
    return fail(bitmap_error("failed to fill whole buffer"));

  Bitmap out;
  std::vector<std::uint32_t> values;
  for (std::uint32_t i = 0; i < size; ++i) {
    const auto [key, card] = desc[i];
    const std::uint32_t high = std::uint32_t{key} << 16;
    values.clear();
    const bool is_run = has_runs && ((run_flags[i / 8] >> (i % 8)) & 1);
    if (is_run) {
      std::uint16_t runs = 0;
      if (!c.u16(runs)) return fail(bitmap_error("failed to fill whole buffer"));
      std::uint64_t total = 0;
      for (std::uint16_t r = 0; r < runs; ++r) {
        std::uint16_t start = 0, len = 0;
        if (!c.u16(start) || !c.u16(len)) return fail(bitmap_error("failed to fill whole buffer"));
        if (std::uint32_t{start} + len > 0xFFFF)
          return fail(bitmap_error("run container run extends past its container"));
        for (std::uint32_t v = start; v <= std::uint32_t{start} + len; ++v) values.push_back(high | v);
        total += std::uint64_t{len} + 1;
      }
      if (total != card) return fail(bitmap_error("run container cardinality mismatch"));
    } else if (card <= kArrayLimit) {
      if (std::size_t{2} * card > bytes.size() - c.pos)
        return fail(bitmap_error("failed to fill whole buffer"));
      std::uint16_t prev = 0;
      for (std::uint32_t j = 0; j < card; ++j) {
        std::uint16_t v = 0;
        c.u16(v);
        if (j > 0 && v <= prev) return fail(bitmap_error("array container values not sorted"));
        prev = v;
        values.push_back(high | v);
      }
    } else {
      if (8192 > bytes.size() - c.pos) return fail(bitmap_error("failed to fill whole buffer"));
      std::uint32_t count = 0;
      for (std::uint32_t w = 0; w < 1024; ++w) {
        std::uint64_t word = 0;
        c.u64(word);
        count += static_cast<std::uint32_t>(std::popcount(word));
        while (word) {
          const int b = std::countr_zero(word);
          values.push_back(high | (w * 64 + static_cast<std::uint32_t>(b)));
          word &= word - 1;
        }
      }
      if (count != card) return fail(bitmap_error("bitmap container cardinality mismatch"));
    }
    out.addMany(values.size(), values.data());
  }
  return out;
}

EncodedDeletionVector encode_deletion_vector_file(const Bitmap& bitmap,
                                                  std::int64_t snapshot_id) {
  EncodedDeletionVector dv;
  const auto blob = serialize_portable_bitmap(bitmap);
  // Keys in byte order at every level.
  const std::string footer = fmt::format(
      "{{\"blobs\":[{{\"length\":{},\"offset\":4,\"sequence-number\":0,\"snapshot-id\":{},"
      "\"type\":\"deletion-vector-v1\"}}],\"properties\":{{}}}}",
      blob.size(), snapshot_id);
  auto& out = dv.bytes;
  out.reserve(blob.size() + footer.size() + 12);
  out.insert(out.end(), {'P', 'F', 'A', 'c'});
  out.insert(out.end(), blob.begin(), blob.end());
  out.insert(out.end(), footer.begin(), footer.end());
  put_u32(out, static_cast<std::uint32_t>(footer.size()));
  out.insert(out.end(), {'P', 'F', 'A', 'c'});
  dv.offset = 4;
  dv.length = blob.size();
  return dv;
}

Result<Bitmap> load_deletion_vector(store::Store& store,
                                              const catalog::DeletionVector& ref) {
  if (ref.length > UINT64_MAX - ref.offset)
    return fail(CoreError::io({0, fmt::format("fenwix: failed to deserialize Deletion Vector bitmap "
                                              "from '{}' (offset={}, length={}): range overflows",
                                              ref.path, ref.offset, ref.length)}));
  FX_ASSIGN_OR_RETURN(auto bytes, store.get_range(ref.path, ref.offset, ref.offset + ref.length));
  const auto damaged = [&](std::string what) {
    return fail(CoreError::io({0, fmt::format("fenwix: deletion vector '{}' (offset={}, length={}) "
                                              "is damaged: {}",
                                              ref.path, ref.offset, ref.length, what)}));
  };
  // A flipped bit can still parse, as another row: the checksum tells.
  if (ref.crc32)
    if (const std::uint32_t crc = common::crc32(bytes.span()); crc != *ref.crc32)
      return damaged(fmt::format("its CRC-32 is {:08x}, its reference records {:08x}", crc,
                                 *ref.crc32));
  auto bitmap = deserialize_portable_bitmap(bytes.span());
  if (!bitmap)
    return fail(CoreError::io({0, fmt::format("fenwix: failed to deserialize Deletion Vector bitmap "
                                              "from '{}' (offset={}, length={}): {}",
                                              ref.path, ref.offset, ref.length,
                                              bitmap.error().message())}));
  if (ref.cardinality >= 0 && bitmap->cardinality() != static_cast<std::uint64_t>(ref.cardinality))
    return damaged(fmt::format("it holds {} positions, its reference records {}",
                               bitmap->cardinality(), ref.cardinality));
  return bitmap;
}

Status delete_rows(const catalog::CatalogProvider& catalog, const std::shared_ptr<store::Store>& store,
                   const catalog::TableIdent& ident, std::string_view file_path,
                   std::span<const std::uint32_t> row_ids) {
  return with_commit_retry([&]() -> Status {
    FX_ASSIGN_OR_RETURN(auto snapshot, catalog.load_snapshot(ident));
    const catalog::LoadedTable& table = snapshot.table;
    if (table.format_version < 3)
      return fail(CoreError::invalid_argument(fmt::format(
          "Deletion Vectors require Iceberg V3 table (got format-version={}). Recreate the table "
          "with format_version=3.",
          table.format_version)));
    std::vector<catalog::DataFileEntry> files = std::move(snapshot.files);
    // The path must name the file exactly: a suffix match could delete rows
    // of another file whose name ends the same way.
    auto it = std::find_if(files.begin(), files.end(),
                           [&](const catalog::DataFileEntry& e) { return e.file_path == file_path; });
    // A hit taken before a deferred build published names the Parquet-only
    // file; the indexed file that replaced it holds the same rows in the
    // same order.
    if (it == files.end())
      it = std::find_if(files.begin(), files.end(), [&](const catalog::DataFileEntry& e) {
        return index_jobs::is_indexed_file_of(e.file_path, file_path);
      });
    if (it == files.end())
      return fail(CoreError::catalog(fmt::format("file '{}' not found in current snapshot", file_path)));
    if (it->extension_error)
      return fail(CoreError::catalog(fmt::format(
          "the deletes of '{}' are unknown (its extension record does not decode: {})", file_path,
          *it->extension_error)));

    // A row id the file does not have deletes nothing, yet would count in
    // the vector's cardinality, which readers take as the deleted rows.
    for (const std::uint32_t r : row_ids)
      if (r >= it->record_count)
        return fail(CoreError::invalid_argument(fmt::format(
            "row id {} is past the {} rows of '{}'; nothing was deleted", r, it->record_count,
            file_path)));

    Bitmap bitmap;
    if (it->deletion_vector) {
      // An existing vector that cannot be read fails the call: starting
      // from empty would bring its deleted rows back.
      FX_ASSIGN_OR_RETURN(bitmap, load_deletion_vector(*store, *it->deletion_vector));
    }
    bitmap.addMany(row_ids.size(), row_ids.data());

    std::string loc = table.location;
    while (!loc.empty() && loc.back() == '/') loc.pop_back();
    FX_ASSIGN_OR_RETURN(auto id_path, fresh_metadata_file(*store, loc, "dv", "dvd"));
    const auto& [id, path] = id_path;
    auto encoded = encode_deletion_vector_file(bitmap, id);
    const std::uint64_t length = encoded.length;
    const std::uint32_t crc = common::crc32(
        std::span<const std::uint8_t>(encoded.bytes).subspan(encoded.offset, encoded.length));
    FX_TRY(store->put(path, store::Bytes::from_vector(std::move(encoded.bytes))));

    // The same positions as the standard deletion vector, which every
    // other Iceberg reader applies (the container above is for our own).
    const auto portable = serialize_portable_bitmap(bitmap);
    auto puffin = catalog::deletion_vector_puffin(
        catalog::deletion_vector_blob(portable, bitmap.isEmpty()), it->file_path,
        bitmap.cardinality());
    const std::string puffin_path = fmt::format("{}/metadata/dv-{}.puffin", loc, id);
    catalog::DeletionVectorFile standard;
    standard.file_path = puffin_path;
    standard.referenced_data_file = it->file_path;
    standard.content_offset = static_cast<std::int64_t>(puffin.blob_offset);
    standard.content_size_in_bytes = static_cast<std::int64_t>(puffin.blob_length);
    standard.record_count = bitmap.cardinality();
    standard.file_size_in_bytes = puffin.bytes.size();
    standard.partition_value = it->partition_value;
    standard.partition_empty_parts = it->partition_empty_parts;
    FX_TRY(store->put(puffin_path, store::Bytes::from_vector(std::move(puffin.bytes))));

    it->deletion_vector = catalog::DeletionVector{
        path, 4, length, static_cast<std::int64_t>(bitmap.cardinality()), crc};
    catalog::SnapshotCommit commit;
    commit.parent_snapshot_id = table.current_snapshot_id;
    commit.data_files = std::move(files);
    commit.deletion_vectors.push_back(std::move(standard));
    commit.snapshot_id = id;
    // The file list is restated (the entry names its new container); the
    // snapshot only deletes rows.
    commit.operation = catalog::SnapshotOperation::Replace;
    commit.summary_operation = catalog::SnapshotOperation::Delete;
    FX_TRY(catalog.commit_snapshot(ident, std::move(commit)));
    FX_LOG_DEBUG(kTarget, "fenwix: deletion vector {} ({} rows) committed for {}", path,
                 bitmap.cardinality(), file_path);
    return {};
  });
}

}  // namespace fenwix::query::deletes
