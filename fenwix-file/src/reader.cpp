#include "fenwix/file/reader.h"

#include <cstring>

#include <fmt/format.h>

#include "common/log.h"
#include "fenwix/index/hnsw_snapshot.h"
#include "fenwix/index/ivf_pq_snapshot.h"
#include "fenwix/index/mmap_loader.h"

namespace fenwix::file {

namespace {

constexpr std::string_view kLogTarget = "fenwix_file::reader";

std::string magic_list(std::span<const std::uint8_t> m) {
  return fmt::format("[{}, {}, {}, {}]", m[0], m[1], m[2], m[3]);
}

}  // namespace

std::uint64_t index_entry_count(const index::VectorIndex& idx) {
  if (const auto* h = std::get_if<index::HnswIndex>(&idx)) return h->size();
  const auto& ivf = std::get<index::IvfPqIndex>(idx);
  std::uint64_t n = 0;
  for (const auto& l : ivf.lists) n += l.size();
  return n;
}

VectorFileReader::VectorFileReader(parquet::Bytes bytes, std::string column, std::uint32_t dim)
    : bytes_(std::move(bytes)), column_(std::move(column)), dim_(dim) {}

Result<std::optional<std::string>> VectorFileReader::kv(std::string_view key) const {
  return parquet::read_parquet_kv(bytes_, key);
}

Result<std::uint64_t> VectorFileReader::trailer_offset() const {
  const auto data = parquet::as_span(bytes_);
  FX_ASSIGN_OR_RETURN(const std::uint64_t g, parse_parquet_tail(data));
  if (g < kTrailerLen) return core::fail(CoreError::not_fenwix_file());
  SectionTrailer t;
  std::array<std::uint8_t, 4> found{};
  if (!parse_section_trailer(data.subspan(g - kTrailerLen, kTrailerLen), &t, &found))
    return core::fail(CoreError::footer_magic_mismatch(found));
  return t.section_offset;
}

Result<std::uint64_t> VectorFileReader::footer_offset() const {
  FX_ASSIGN_OR_RETURN(auto v, kv(kFooterOffsetKey));
  if (v) {
    auto o = parse_offset_text(*v);
    if (!o) return core::fail(CoreError::not_fenwix_file());
    return *o;
  }
  return trailer_offset();
}

Result<std::uint64_t> VectorFileReader::column_footer_offset(std::string_view column) const {
  FX_ASSIGN_OR_RETURN(auto v, kv(column_footer_offset_key(column)));
  if (v) {
    auto o = parse_offset_text(*v);
    if (!o) return core::fail(CoreError::not_fenwix_file());
    return *o;
  }
  // Only the file's own vector column may use the primary section: another
  // column's index would answer with wrong rows or a wrong dimension.
  FX_ASSIGN_OR_RETURN(auto primary, kv("fenwix.vector_column"));
  if (primary && *primary != column)
    return core::fail(CoreError::invalid_argument(fmt::format(
        "data file has no index section for vector column '{}' (its primary column is '{}')",
        column, *primary)));
  return footer_offset();
}

bool VectorFileReader::has_column_footer_offset(std::string_view column) const {
  auto v = kv(column_footer_offset_key(column));
  return v && v->has_value();
}

Result<SectionHeader> VectorFileReader::header_at(std::uint64_t offset) const {
  const auto data = parquet::as_span(bytes_);
  if (!fits(offset, kSectionHeaderLen, data.size())) return core::fail(CoreError::not_fenwix_file());
  return parse_section_header(data.subspan(offset, kSectionHeaderLen));
}

Result<SectionHeader> VectorFileReader::section_header() const {
  FX_ASSIGN_OR_RETURN(const std::uint64_t o, footer_offset());
  return header_at(o);
}

Result<SectionHeader> VectorFileReader::column_section_header(std::string_view column) const {
  FX_ASSIGN_OR_RETURN(const std::uint64_t o, column_footer_offset(column));
  return header_at(o);
}

Result<Centroid> VectorFileReader::read_centroid() const {
  FX_ASSIGN_OR_RETURN(const std::uint64_t o, footer_offset());
  FX_ASSIGN_OR_RETURN(const SectionHeader h, header_at(o));
  const auto data = parquet::as_span(bytes_);
  if (!fits(o, h.centroid_offset, data.size())) return core::fail(CoreError::not_fenwix_file());
  const std::uint64_t start = o + h.centroid_offset;
  if (!fits(start, h.centroid_len, data.size())) return core::fail(CoreError::not_fenwix_file());
  if (h.centroid_len != 4 * static_cast<std::uint64_t>(h.dim) + 4)
    return core::fail(CoreError::centroid_length_mismatch(h.dim, h.centroid_len));
  if (dim_ != 0 && dim_ != h.dim) {
    FX_LOG_ERROR(kLogTarget, "centroid of dimension {} where the caller expects {}; not used",
                 h.dim, dim_);
    return core::fail(CoreError::centroid_length_mismatch(dim_, h.centroid_len));
  }
  Centroid c;
  c.values.resize(h.dim);
  if (h.dim) std::memcpy(c.values.data(), data.data() + start, 4 * static_cast<std::size_t>(h.dim));
  std::memcpy(&c.radius, data.data() + start + 4 * static_cast<std::uint64_t>(h.dim), 4);
  c.metric = h.metric;
  return c;
}

Result<parquet::VectorParquetData> VectorFileReader::read_vectors() const {
  return parquet::read_vector_parquet(bytes_, column_);
}

Result<std::unordered_set<std::uint64_t>> VectorFileReader::read_row_groups(
    const parquet::ColumnPredicate& predicate) const {
  return parquet::read_parquet_row_groups(bytes_, column_, predicate);
}

Result<std::optional<parquet::Bytes>> read_fts_blob_at(const std::optional<std::string>& offset_value,
                                                       std::uint64_t file_size,
                                                       const FileRangeRead& read) {
  if (!offset_value) return std::optional<parquet::Bytes>();
  const std::string& v = *offset_value;
  auto o = parse_offset_text(v);
  if (!o)
    return core::fail(CoreError::fts(
        fmt::format("invalid FTS section offset '{}': {}", v, offset_parse_message(o.error()))));
  if (!fits(*o, kFtsHeaderLen, file_size)) return core::fail(CoreError::fts("FNWX_FTS header out of bounds"));
  FX_ASSIGN_OR_RETURN(auto header, read(*o, kFtsHeaderLen));
  if (static_cast<std::uint64_t>(header->size()) < kFtsHeaderLen)
    return core::fail(CoreError::fts("FNWX_FTS header out of bounds"));
  const std::uint8_t* h = header->data();
  if (std::memcmp(h, kFtsMagic.data(), 4) != 0)
    return core::fail(CoreError::fts(fmt::format("bad FNWX_FTS magic: {}", magic_list({h, 4}))));
  const std::uint64_t len = load_u64(h + 8);
  const std::uint64_t start = *o + kFtsHeaderLen;
  if (!fits(start, len, file_size)) return core::fail(CoreError::fts("FNWX_FTS blob out of bounds"));
  FX_ASSIGN_OR_RETURN(auto blob, read(start, len));
  if (static_cast<std::uint64_t>(blob->size()) != len)
    return core::fail(CoreError::fts("FNWX_FTS blob out of bounds"));
  return std::optional<parquet::Bytes>(std::move(blob));
}

Result<std::optional<parquet::Bytes>> VectorFileReader::read_fts_blob() const {
  FX_ASSIGN_OR_RETURN(auto v, kv(kFtsOffsetKey));
  return read_fts_blob_at(v, static_cast<std::uint64_t>(bytes_->size()),
                          [&](std::uint64_t start, std::uint64_t len) -> Result<parquet::Bytes> {
                            return arrow::SliceBuffer(bytes_, static_cast<int64_t>(start),
                                                      static_cast<int64_t>(len));
                          });
}

Result<std::span<const std::uint8_t>> VectorFileReader::index_blob(std::uint64_t offset,
                                                                  const SectionHeader& h) const {
  const auto data = parquet::as_span(bytes_);
  if (!fits(offset, h.index_offset, data.size())) return core::fail(CoreError::not_fenwix_file());
  const std::uint64_t start = offset + h.index_offset;
  if (!fits(start, h.index_len, data.size())) return core::fail(CoreError::not_fenwix_file());
  return data.subspan(start, h.index_len);
}

namespace {

// The HNSW graph of `column` from its section's index blob.
Result<index::HnswIndex> hnsw_from_blob(std::span<const std::uint8_t> blob, const SectionHeader& h,
                                        std::string_view column) {
  FX_ASSIGN_OR_RETURN(index::HnswIndex graph, index::load_hnsw_mmap(blob));
  if (graph.dim != h.dim) {
    FX_LOG_ERROR(kLogTarget, "HNSW graph of column '{}' has dimension {}, its section {}; not used",
                 column, graph.dim, h.dim);
    return core::fail(CoreError::dimension_mismatch(h.dim, graph.dim));
  }
  if (h.precision == static_cast<std::uint8_t>(core::Precision::F16))
    index::hnsw_attach_f16_vectors(graph);
  return graph;
}

// Search hands IVF-PQ row ids back as rows of this file: each must name a
// row of it, and no row may be listed twice. (Graph nodes are their own row
// ids, which the HNSW decoder checks.)
Status check_row_ids(const index::IvfPqIndex& ivf, std::uint64_t rows) {
  std::vector<bool> seen(static_cast<std::size_t>(rows), false);
  for (const auto& list : ivf.lists)
    for (const std::uint64_t id : list) {
      if (id >= rows)
        return core::fail(CoreError::serialization(fmt::format(
            "corrupt IVF-PQ index: row id {} is not below the file's {} rows", id, rows)));
      if (seen[static_cast<std::size_t>(id)])
        return core::fail(CoreError::serialization(
            fmt::format("corrupt IVF-PQ index: row id {} appears twice", id)));
      seen[static_cast<std::size_t>(id)] = true;
    }
  return {};
}

}  // namespace

Result<index::HnswIndex> VectorFileReader::load_column_hnsw(std::string_view column) const {
  FX_ASSIGN_OR_RETURN(const std::uint64_t o, column_footer_offset(column));
  FX_ASSIGN_OR_RETURN(const SectionHeader h, header_at(o));
  FX_ASSIGN_OR_RETURN(auto blob, index_blob(o, h));
  return hnsw_from_blob(blob, h, column);
}

Result<index::VectorIndex> VectorFileReader::load_column_index(std::string_view column) const {
  FX_ASSIGN_OR_RETURN(const std::uint64_t o, column_footer_offset(column));
  FX_ASSIGN_OR_RETURN(const SectionHeader h, header_at(o));
  FX_ASSIGN_OR_RETURN(auto blob, index_blob(o, h));
  if ((h.kind & 1) == 0) {
    auto graph = hnsw_from_blob(blob, h, column);
    if (!graph) return core::fail(std::move(graph).error());
    return index::VectorIndex(std::move(*graph));
  }
  FX_ASSIGN_OR_RETURN(index::IvfPqIndex ivf, index::deserialize_ivf_pq_codebook(blob));
  if (ivf.dim != h.dim) {
    FX_LOG_ERROR(kLogTarget, "IVF-PQ index of column '{}' has dimension {}, its section {}; not used",
                 column, ivf.dim, h.dim);
    return core::fail(
        CoreError::dimension_mismatch(h.dim, static_cast<std::uint32_t>(ivf.dim)));
  }
  return index::VectorIndex(std::move(ivf));
}

Status VectorFileReader::load_index_checked() const {
  FX_ASSIGN_OR_RETURN(const SectionHeader h, section_header());
  std::optional<index::VectorIndex> loaded;
  FX_ASSIGN_OR_RETURN(const std::uint64_t o, column_footer_offset(column_));
  FX_ASSIGN_OR_RETURN(const SectionHeader own, header_at(o));
  if ((own.kind & 1) == 0) {
    FX_ASSIGN_OR_RETURN(auto blob, index_blob(o, own));
    // Decoded from the bytes in hand: the check keeps no graph for search.
    FX_ASSIGN_OR_RETURN(auto graph, index::deserialize_hnsw_snapshot(blob));
    if (graph.dim != own.dim) return core::fail(CoreError::dimension_mismatch(own.dim, graph.dim));
    loaded.emplace(std::move(graph));
  } else {
    FX_ASSIGN_OR_RETURN(auto idx, load_column_index(column_));
    loaded.emplace(std::move(idx));
  }
  const index::VectorIndex& idx = *loaded;
  FX_ASSIGN_OR_RETURN(const std::int64_t rows_signed, parquet::parquet_num_rows(bytes_));
  const std::uint64_t rows = static_cast<std::uint64_t>(rows_signed);
  const std::uint64_t n = index_entry_count(idx);
  if (rows != n) return core::fail(CoreError::positional_invariant(rows, n));
  if (rows != h.record_count) return core::fail(CoreError::positional_invariant(rows, h.record_count));
  if (const auto* ivf = std::get_if<index::IvfPqIndex>(&idx)) FX_TRY(check_row_ids(*ivf, rows));
  return {};
}

}  // namespace fenwix::file
