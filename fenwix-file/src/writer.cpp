#include "fenwix/file/writer.h"

#include <cmath>
#include <cstring>
#include <numeric>

#include <arrow/buffer.h>
#include <arrow/memory_pool.h>
#include <fmt/format.h>

#include "common/log.h"
#include "common/panic.h"
#include "fenwix/file/layout.h"
#include "fenwix/index/hnsw_snapshot.h"
#include "fenwix/index/ivf_pq_snapshot.h"
#include "fenwix/vec/distance.h"
#include "fenwix/vec/parallel.h"

namespace fenwix::file {

namespace {

constexpr std::string_view kLogTarget = "fenwix_file::writer";

std::span<const std::uint8_t> span_of(const parquet::Bytes& b) { return parquet::as_span(b); }

// The data file, filled while its parts are made: the first encoding's head
// and the sections are copied in as soon as the sections exist, so neither
// is held beside the second encoding. The tail (the second encoding's
// footer) gets room for the first's footer plus the offset pairs; a longer
// one only costs a reallocation.
class Splice {
 public:
  static Result<Splice> start(const parquet::Bytes& first, std::uint64_t f, std::uint64_t middle,
                              const parquet::KeyValuePairs& pairs) {
    std::uint64_t tail = static_cast<std::uint64_t>(first->size()) - f + 4096;
    for (const auto& [k, v] : pairs) tail += k.size() + v.size() + 64;
    auto buf = arrow::AllocateResizableBuffer(static_cast<std::int64_t>(f + middle + tail),
                                               parquet::file_buffer_pool());
    if (!buf.ok()) return core::fail(CoreError::parquet(buf.status().message()));
    Splice s;
    s.buf_ = std::shared_ptr<arrow::ResizableBuffer>(std::move(*buf));
    s.f_ = f;
    s.at_ = 0;
    s.put({first->data(), static_cast<std::size_t>(f)});
    return s;
  }

  void put(std::span<const std::uint8_t> b) {
    if (!b.empty()) std::memcpy(buf_->mutable_data() + at_, b.data(), b.size());
    at_ += b.size();
  }

  // Checks the second encoding's head against the first's, then appends its
  // footer.
  Result<parquet::Bytes> finish(const parquet::Bytes& q, std::uint64_t g, std::string_view who) && {
    if (g != f_ || std::memcmp(buf_->data(), q->data(), f_) != 0)
      return core::fail(CoreError::parquet(fmt::format(
          "{}: the two Parquet encodings of the batch differ before the footer start "
          "({} and {} bytes); refusing to splice",
          who, f_, g)));
    const std::uint64_t tail = static_cast<std::uint64_t>(q->size()) - g;
    const std::uint64_t total = at_ + tail;
    if (auto st = buf_->Resize(static_cast<std::int64_t>(total), /*shrink_to_fit=*/false); !st.ok())
      return core::fail(CoreError::parquet(st.message()));
    put({q->data() + g, static_cast<std::size_t>(tail)});
    FX_ASSERT(at_ == total, "data file assembly size");
    return parquet::Bytes(std::move(buf_));
  }

 private:
  std::shared_ptr<arrow::ResizableBuffer> buf_;
  std::uint64_t f_ = 0, at_ = 0;
};

// Freed encoder buffers go back to the system instead of waiting in Arrow's
// pool while the next large part is made.
void release_pool() { parquet::file_buffer_pool()->ReleaseUnused(); }

Status check_vectors(const core::VectorStoragePolicy& policy, const Vectors& vectors,
                     std::uint64_t record_count) {
  if (vectors.size() != record_count)
    return core::fail(CoreError::dimension_mismatch(static_cast<std::uint32_t>(record_count),
                                                    static_cast<std::uint32_t>(vectors.size())));
  for (const auto& v : vectors)
    if (v.size() != policy.dim)
      return core::fail(
          CoreError::dimension_mismatch(policy.dim, static_cast<std::uint32_t>(v.size())));
  return {};
}

// The vectors as indexed and the metric of the centroid and graph.
struct Indexed {
  Vectors normalized;  // used only when pre-normalising
  const Vectors* vectors = nullptr;
  core::Metric metric = core::Metric::Cosine;
};

Indexed prepare(const core::VectorStoragePolicy& policy, const Vectors& vectors) {
  Indexed x;
  if (policy.metric == core::Metric::Cosine && policy.pre_normalize) {
    x.normalized.reserve(vectors.size());
    for (const auto& v : vectors) x.normalized.push_back(normalized_copy(v));
    x.vectors = &x.normalized;
    x.metric = core::Metric::NormalizedCosine;
  } else {
    x.vectors = &vectors;
    x.metric = policy.metric;
  }
  return x;
}

std::vector<std::uint8_t> section_bytes(const core::VectorStoragePolicy& policy,
                                        std::uint16_t kind, std::uint64_t record_count,
                                        std::uint64_t section_offset,
                                        const vec::BoundingSphere& sphere,
                                        std::span<const std::uint8_t> index_blob) {
  const std::uint64_t centroid_len = 4 * static_cast<std::uint64_t>(sphere.centroid.size()) + 4;
  const std::uint64_t len = kSectionHeaderLen + centroid_len + index_blob.size() + kTrailerLen;
  std::vector<std::uint8_t> out(len);
  SectionHeader h;
  h.kind = kind;
  h.dim = policy.dim;
  h.precision = static_cast<std::uint8_t>(policy.precision);
  h.metric = static_cast<std::uint8_t>(policy.metric);  // the policy's, not the indexed one
  h.record_count = record_count;
  h.centroid_offset = kSectionHeaderLen;
  h.centroid_len = centroid_len;
  h.index_offset = kSectionHeaderLen + centroid_len;
  h.index_len = index_blob.size();
  encode_section_header(h, out.data());
  std::uint8_t* p = out.data() + kSectionHeaderLen;
  if (!sphere.centroid.empty()) std::memcpy(p, sphere.centroid.data(), 4 * sphere.centroid.size());
  std::memcpy(p + 4 * sphere.centroid.size(), &sphere.radius, 4);
  p += centroid_len;
  if (!index_blob.empty()) std::memcpy(p, index_blob.data(), index_blob.size());
  p += index_blob.size();
  encode_section_trailer({section_offset, len, kLayoutVersion, kind}, p);
  return out;
}

}  // namespace

std::vector<float> normalized_copy(std::span<const float> v) {
  std::vector<float> out(v.begin(), v.end());
  float sum = 0.0f;
  for (float x : v) sum += x * x;
  if (sum < 1e-12f) return out;
  const float inv = 1.0f / std::sqrt(sum);
  for (float& x : out) x *= inv;
  return out;
}

core::IvfPqConfig auto_ivf_pq_config(std::uint64_t n, std::uint32_t dim) {
  core::IvfPqConfig c;
  std::uint64_t nlist = static_cast<std::uint64_t>(std::sqrt(static_cast<double>(n)));
  c.nlist = std::clamp<std::uint64_t>(nlist, 16, 1024);
  c.nprobe = c.nlist / 4;
  const std::uint64_t cap = std::clamp<std::uint64_t>(dim / 8, 4, 96);
  std::uint64_t m = cap;
  while (m > 1 && dim % m != 0) --m;
  c.pq_m = m;
  c.pq_k = 256;
  c.max_iter = 25;
  c.residual = false;
  return c;
}

IndexBuildConfig resolve_index_config(const IndexBuildConfig& config, std::uint64_t n,
                                      std::uint32_t dim, index::HardwareBackend backend,
                                      std::size_t pool_threads) {
  if (!std::holds_alternative<index_build::Auto>(config)) return config;
  if (n >= 5000 && (backend != index::HardwareBackend::CpuSimd || pool_threads >= 9))
    return index_build::IvfPq{auto_ivf_pq_config(n, dim)};
  return index_build::Hnsw{16, 150, 1000000};
}

Result<std::vector<std::uint8_t>> build_index_section(const core::VectorStoragePolicy& policy,
                                                      const Vectors& vectors,
                                                      std::uint64_t record_count,
                                                      std::uint64_t section_offset,
                                                      const IndexBuildConfig& config,
                                                      const index::IvfPqCodebook* ivf_codebook) {
  FX_TRY(check_vectors(policy, vectors, record_count));
  Indexed x = prepare(policy, vectors);
  const vec::BoundingSphere sphere =
      vec::centroid_and_radius(*x.vectors, static_cast<std::uint8_t>(x.metric));

  const std::uint64_t n = vectors.size();
  IndexBuildConfig chosen = config;
  if (std::holds_alternative<index_build::Auto>(config))
    chosen = resolve_index_config(config, n, policy.dim, index::hardware_backend(),
                                  vec::data_parallel_thread_count());

  if (const auto* h = std::get_if<index_build::Hnsw>(&chosen)) {
    index::HnswBuildInput in;
    in.m = policy.hnsw_m ? *policy.hnsw_m : h->m;
    in.ef_construction = policy.hnsw_ef_construction ? *policy.hnsw_ef_construction
                                                     : h->ef_construction;
    in.capacity_hint = h->capacity_hint;
    in.dim = policy.dim;
    in.metric = x.metric;
    if (in.m < 2 || in.ef_construction < 1)
      return core::fail(CoreError::invalid_argument(fmt::format(
          "HNSW parameters of column '{}' out of range: m {} (at least 2), ef_construction {} "
          "(at least 1)",
          policy.column_name, in.m, in.ef_construction)));
    // One flat copy the graph keeps as its own storage, not one per row.
    in.flat.reserve(n * policy.dim);
    for (const auto& v : *x.vectors) in.flat.insert(in.flat.end(), v.begin(), v.end());
    std::optional<index::HnswIndex> graph = index::hnsw_build(std::move(in));
    FX_ASSIGN_OR_RETURN(auto blob, index::serialize_hnsw_snapshot(*graph));
    graph.reset();  // not beside the blob and its section copy
    return section_bytes(policy, kKindHnsw, record_count, section_offset, sphere, blob);
  }

  const auto& ivf = std::get<index_build::IvfPq>(chosen);
  std::vector<std::uint64_t> ids(n);
  std::iota(ids.begin(), ids.end(), std::uint64_t{0});
  index::IvfPqIndex built;
  if (ivf_codebook) {
    FX_ASSIGN_OR_RETURN(built, index::build_ivf_pq(ids, *x.vectors, *ivf_codebook));
  } else {
    // Training gets the column's own metric (Cosine for a pre-normalised
    // cosine column), over the vectors as indexed.
    FX_ASSIGN_OR_RETURN(auto codebook, index::train_ivf_pq(*x.vectors, policy.metric, ivf.config));
    FX_ASSIGN_OR_RETURN(built, index::build_ivf_pq(ids, *x.vectors, codebook));
  }
  FX_ASSIGN_OR_RETURN(auto blob, index::serialize_ivf_pq_codebook(built));
  return section_bytes(policy, kKindIvfPq, record_count, section_offset, sphere, blob);
}

Result<parquet::Bytes> write_multi(const VectorFileWriter& writer, const arrow::RecordBatch& batch,
                                   std::span<const VectorColumn> columns) {
  if (columns.empty())
    return core::fail(
        CoreError::invalid_argument("write_multi requires at least one vector column"));
  for (const auto& c : columns)
    if (!c.policy || !c.vectors)
      return core::fail(CoreError::invalid_argument("write_multi: a column lacks its policy or vectors"));
  const core::VectorStoragePolicy primary = *columns[0].policy;  // deep copy
  FX_ASSIGN_OR_RETURN(auto first, parquet::write_vector_parquet(primary, batch, *columns[0].vectors, {}, writer.field_ids));
  const std::uint64_t r = first.record_count;
  FX_ASSIGN_OR_RETURN(const std::uint64_t f, parse_parquet_tail(span_of(first.bytes)));

  std::vector<std::vector<std::uint8_t>> sections;
  sections.reserve(columns.size());
  parquet::KeyValuePairs pairs;
  std::uint64_t o = f;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    const auto& c = columns[i];
    FX_ASSIGN_OR_RETURN(auto s, build_index_section(*c.policy, *c.vectors, r, o, writer.index,
                                                    writer.ivf_codebook.get()));
    pairs.emplace_back(i == 0 ? std::string(kFooterOffsetKey)
                              : column_footer_offset_key(c.policy->column_name),
                       offset_text(o));
    o += s.size();
    sections.push_back(std::move(s));
  }

  std::optional<parquet::Bytes> blob;
  if (writer.fts_blob) {
    blob = *writer.fts_blob;
  } else if (writer.fts) {
    auto built = build_fts_index(*writer.fts, batch);
    if (built) {
      blob = std::move(*built);
    } else {
      // The file stays usable without its full-text index; say why it lacks one.
      FX_LOG_WARN(kLogTarget, "full-text index not built, file written without it: {}",
                  built.error().to_string());
    }
  }
  std::uint8_t fts_header[kFtsHeaderLen];
  std::span<const std::uint8_t> fts_header_span, fts_blob_span;
  if (blob) {
    fts_blob_span = *blob ? span_of(*blob) : std::span<const std::uint8_t>();
    encode_fts_header(fts_blob_span.size(), fts_header);
    fts_header_span = fts_header;
    pairs.emplace_back(std::string(kFtsOffsetKey), offset_text(o));
  }

  std::uint64_t middle = fts_header_span.size() + fts_blob_span.size();
  for (const auto& s : sections) middle += s.size();
  FX_ASSIGN_OR_RETURN(Splice out, Splice::start(first.bytes, f, middle, pairs));
  first.bytes.reset();
  for (auto& s : sections) {
    out.put(s);
    std::vector<std::uint8_t>().swap(s);
  }
  out.put(fts_header_span);
  out.put(fts_blob_span);
  blob.reset();
  release_pool();
  FX_ASSIGN_OR_RETURN(auto second, parquet::write_vector_parquet(primary, batch, *columns[0].vectors, pairs, writer.field_ids));
  FX_ASSIGN_OR_RETURN(const std::uint64_t g, parse_parquet_tail(span_of(second.bytes)));
  return std::move(out).finish(second.bytes, g, "write_multi");
}

Result<parquet::Bytes> write_with_prebuilt_hnsw(const VectorFileWriter& writer,
                                                const arrow::RecordBatch& batch,
                                                const Vectors& vectors,
                                                const index::HnswIndex& graph) {
  const core::VectorStoragePolicy policy = writer.policy;
  FX_ASSIGN_OR_RETURN(auto first, parquet::write_vector_parquet(policy, batch, vectors, {}, writer.field_ids));
  const std::uint64_t r = first.record_count;
  FX_ASSIGN_OR_RETURN(const std::uint64_t f, parse_parquet_tail(span_of(first.bytes)));
  // A graph over other rows would break the positional invariant of the file.
  if (graph.size() != r) return core::fail(CoreError::positional_invariant(r, graph.size()));
  FX_TRY(check_vectors(policy, vectors, r));
  FX_ASSIGN_OR_RETURN(auto blob, index::serialize_hnsw_snapshot(graph));
  Indexed x = prepare(policy, vectors);
  const vec::BoundingSphere sphere =
      vec::centroid_and_radius(*x.vectors, static_cast<std::uint8_t>(x.metric));
  std::vector<std::uint8_t> section = section_bytes(policy, kKindHnsw, r, f, sphere, blob);
  std::vector<std::uint8_t>().swap(blob);
  parquet::KeyValuePairs pairs{{std::string(kFooterOffsetKey), offset_text(f)}};
  // A full-text blob the caller built goes after the index section, as in
  // write_multi.
  std::uint8_t fts_header[kFtsHeaderLen];
  std::span<const std::uint8_t> fts_header_span, fts_blob_span;
  if (writer.fts_blob) {
    if (*writer.fts_blob) fts_blob_span = span_of(*writer.fts_blob);
    encode_fts_header(fts_blob_span.size(), fts_header);
    fts_header_span = fts_header;
    pairs.emplace_back(std::string(kFtsOffsetKey), offset_text(f + section.size()));
  }
  FX_ASSIGN_OR_RETURN(Splice out, Splice::start(first.bytes, f,
                                                section.size() + fts_header_span.size() + fts_blob_span.size(),
                                                pairs));
  first.bytes.reset();
  out.put(section);
  std::vector<std::uint8_t>().swap(section);
  out.put(fts_header_span);
  out.put(fts_blob_span);
  release_pool();

  FX_ASSIGN_OR_RETURN(auto second,
                      parquet::write_vector_parquet(policy, batch, vectors, pairs, writer.field_ids));
  auto g = parse_parquet_tail(span_of(second.bytes));
  if (!g)
    return core::fail(CoreError::parquet(fmt::format(
        "footer_start unstable in write_with_prebuilt_hnsw: {}", g.error().to_string())));
  return std::move(out).finish(second.bytes, *g, "write_with_prebuilt_hnsw");
}

Result<parquet::ParquetFile> write_parquet_only(const VectorFileWriter& writer,
                                                const arrow::RecordBatch& batch,
                                                const Vectors& vectors) {
  const core::VectorStoragePolicy policy = writer.policy;
  return parquet::write_vector_parquet(policy, batch, vectors, {}, writer.field_ids);
}

}  // namespace fenwix::file
