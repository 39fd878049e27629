#include "fenwix/file/writer.h"

#include <cmath>
#include <cstring>
#include <functional>
#include <numeric>

#include <arrow/buffer.h>
#include <arrow/io/interfaces.h>
#include <arrow/memory_pool.h>
#include <fmt/format.h>

#include "common/crc32.h"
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

// The first encoding is made only to learn where its footer starts and what
// its head hashes to: nothing of it is kept.
struct Head {
  std::uint64_t footer_start = 0;
  std::uint64_t footer_len = 0;  // footer metadata, its length and "PAR1"
  std::uint32_t crc = 0;         // CRC-32 of the bytes before the footer start
  std::uint64_t record_count = 0;
};

// An encoder's sink that counts what it was given (the offsets the encoder
// asks for are those of the encoding itself).
class CountingSink : public arrow::io::OutputStream {
 public:
  arrow::Status Close() override {
    closed_ = true;
    return arrow::Status::OK();
  }
  arrow::Result<std::int64_t> Tell() const override { return static_cast<std::int64_t>(pos_); }
  bool closed() const override { return closed_; }

 protected:
  std::uint64_t pos_ = 0;

 private:
  bool closed_ = false;
};

class HeadProbe final : public CountingSink {
 public:
  arrow::Status Write(const void* data, std::int64_t n) override {
    marks_.emplace_back(pos_, crc_);
    const auto* p = static_cast<const std::uint8_t*>(data);
    crc_ = common::crc32(crc_, std::span(p, static_cast<std::size_t>(n)));
    for (std::int64_t i = std::max<std::int64_t>(0, n - 8); i < n; ++i) {
      std::memmove(last_, last_ + 1, 7);
      last_[7] = p[i];
    }
    pos_ += static_cast<std::uint64_t>(n);
    return arrow::Status::OK();
  }

  // The footer start by the rule of parse_parquet_tail, and the hash of the
  // bytes before it (taken where the encoder's footer write began).
  Result<Head> head(std::uint64_t record_count) const {
    const std::uint64_t len = pos_;
    if (len < 8) return core::fail(CoreError::parquet("file too small"));
    if (std::memcmp(last_ + 4, "PAR1", 4) != 0)
      return core::fail(CoreError::parquet("missing PAR1 footer magic"));
    std::uint32_t m = 0;
    std::memcpy(&m, last_, 4);
    if (std::uint64_t{m} + 8 > len) return core::fail(CoreError::parquet("footer length overflow"));
    Head h;
    h.footer_start = len - 8 - m;
    h.footer_len = len - h.footer_start;
    h.record_count = record_count;
    for (const auto& [at, crc] : marks_)
      if (at == h.footer_start) {
        h.crc = crc;
        return h;
      }
    return core::fail(CoreError::parquet(
        "the Parquet encoder wrote its footer together with data; cannot place the sections"));
  }

 private:
  std::vector<std::pair<std::uint64_t, std::uint32_t>> marks_;  // (offset, CRC before it)
  std::uint32_t crc_ = 0;
  std::uint8_t last_[8] = {};
};

Result<Head> probe_head(const core::VectorStoragePolicy& policy, const arrow::RecordBatch& batch,
                        parquet::VectorRows vectors,
                        const std::optional<parquet::TableFieldIds>& ids) {
  auto probe = std::make_shared<HeadProbe>();
  FX_ASSIGN_OR_RETURN(const std::uint64_t r,
                      parquet::write_vector_parquet_to(policy, batch, vectors, {}, ids, probe));
  return probe->head(r);
}

// The second encoding written straight into the data file: its bytes before
// the footer start land at their place, everything after it lands behind the
// sections (a gap of `gap_len` bytes at `gap_at`). Offsets the encoder asks
// for are those of the encoding itself, which the gap does not move because
// it lies after every data page.
class FileSink final : public CountingSink {
 public:
  FileSink(arrow::ResizableBuffer* buf, std::uint64_t gap_at, std::uint64_t gap_len)
      : buf_(buf), gap_at_(gap_at), gap_len_(gap_len) {}

  arrow::Status Write(const void* data, std::int64_t n) override {
    const auto* p = static_cast<const std::uint8_t*>(data);
    auto left = static_cast<std::uint64_t>(n);
    while (left > 0) {
      std::uint64_t chunk = left, at = pos_;
      if (pos_ < gap_at_) chunk = std::min(left, gap_at_ - pos_);
      else at += gap_len_;
      if (at + chunk > static_cast<std::uint64_t>(buf_->size()))
        ARROW_RETURN_NOT_OK(buf_->Resize(static_cast<std::int64_t>(at + chunk), false));
      std::memcpy(buf_->mutable_data() + at, p, chunk);
      p += chunk;
      left -= chunk;
      pos_ += chunk;
      end_ = std::max(end_, at + chunk);
    }
    return arrow::Status::OK();
  }

  std::uint64_t end() const { return end_; }

 private:
  arrow::ResizableBuffer* buf_;
  std::uint64_t gap_at_, gap_len_, end_ = 0;
};

// The data file's one buffer: the sections are written into it at F first,
// then the second encoding around them. Pages are only touched as they are
// written, so room reserved for a longer footer costs no memory.
class Assembly {
 public:
  static Result<Assembly> start(const Head& head, std::uint64_t middle,
                                const parquet::KeyValuePairs& pairs) {
    std::uint64_t tail = head.footer_len + 4096;
    for (const auto& [k, v] : pairs) tail += k.size() + v.size() + 64;
    auto buf = arrow::AllocateResizableBuffer(
        static_cast<std::int64_t>(head.footer_start + middle + tail), parquet::file_buffer_pool());
    if (!buf.ok()) return core::fail(CoreError::parquet(buf.status().message()));
    Assembly a;
    a.buf_ = std::shared_ptr<arrow::ResizableBuffer>(std::move(*buf));
    a.head_ = head;
    a.middle_ = middle;
    return a;
  }

  // Room for `len` bytes of the middle at absolute offset `at`.
  std::uint8_t* at(std::uint64_t at, std::uint64_t len) {
    FX_ASSERT(at >= head_.footer_start && at + len <= head_.footer_start + middle_,
              "section outside the data file's middle");
    return buf_->mutable_data() + at;
  }

  // The second encoding with `pairs`, checked against the first before the
  // footer start. `unstable` words the error of a footer that does not parse
  // (empty: the footer error itself).
  Result<parquet::Bytes> finish(const core::VectorStoragePolicy& policy,
                                const arrow::RecordBatch& batch, parquet::VectorRows vectors,
                                const parquet::KeyValuePairs& pairs,
                                const std::optional<parquet::TableFieldIds>& ids,
                                std::string_view who, bool wrap_footer_error) && {
    const std::uint64_t f = head_.footer_start;
    auto sink = std::make_shared<FileSink>(buf_.get(), f, middle_);
    FX_TRY(parquet::write_vector_parquet_to(policy, batch, vectors, pairs, ids, sink));
    const std::uint64_t tail_at = f + middle_;
    if (sink->end() < tail_at)
      return core::fail(CoreError::parquet(fmt::format(
          "{}: the second Parquet encoding of the batch ends before the footer start of the first "
          "({} bytes); refusing to splice",
          who, f)));
    const std::span<const std::uint8_t> tail(buf_->data() + tail_at, sink->end() - tail_at);
    auto g = parse_parquet_tail(tail);
    if (!g) {
      if (wrap_footer_error)
        return core::fail(CoreError::parquet(
            fmt::format("footer_start unstable in {}: {}", who, g.error().to_string())));
      return core::fail(g.error());
    }
    const std::uint32_t crc = common::crc32(std::span(buf_->data(), static_cast<std::size_t>(f)));
    if (*g != 0 || crc != head_.crc)
      return core::fail(CoreError::parquet(fmt::format(
          "{}: the two Parquet encodings of the batch differ before the footer start "
          "({} and {} bytes); refusing to splice",
          who, f, f + *g)));
    if (auto st = buf_->Resize(static_cast<std::int64_t>(sink->end()), /*shrink_to_fit=*/false);
        !st.ok())
      return core::fail(CoreError::parquet(st.message()));
    return parquet::Bytes(std::move(buf_));
  }

 private:
  std::shared_ptr<arrow::ResizableBuffer> buf_;
  Head head_;
  std::uint64_t middle_ = 0;
};

Status check_vectors(const core::VectorStoragePolicy& policy, parquet::VectorRows vectors,
                     std::uint64_t record_count) {
  if (vectors.size() != record_count)
    return core::fail(CoreError::dimension_mismatch(static_cast<std::uint32_t>(record_count),
                                                    static_cast<std::uint32_t>(vectors.size())));
  for (std::size_t i = 0; i < vectors.size(); ++i)
    if (vectors.row_size(i) != policy.dim)
      return core::fail(CoreError::dimension_mismatch(
          policy.dim, static_cast<std::uint32_t>(vectors.row_size(i))));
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

// One index section before it is placed: its header fields, centroid and
// index, whose blob is encoded straight into the file (a graph is not
// serialized beside the file that will hold it).
struct PendingSection {
  const core::VectorStoragePolicy* policy = nullptr;
  std::uint16_t kind = kKindHnsw;
  vec::BoundingSphere sphere;
  std::optional<index::HnswIndex> owned_graph;  // built for this section
  const index::HnswIndex* graph = nullptr;      // else the caller's
  std::vector<std::uint8_t> blob;           // IVF-PQ
  std::uint64_t index_len = 0;

  std::uint64_t centroid_len() const { return 4 * static_cast<std::uint64_t>(sphere.centroid.size()) + 4; }
  std::uint64_t size() const { return kSectionHeaderLen + centroid_len() + index_len + kTrailerLen; }

  std::uint64_t head_len() const { return kSectionHeaderLen + centroid_len(); }

  // The header and centroid: head_len() bytes at `out`.
  void write_head(std::uint8_t* out, std::uint64_t record_count) const {
    SectionHeader h;
    h.kind = kind;
    h.dim = policy->dim;
    h.precision = static_cast<std::uint8_t>(policy->precision);
    h.metric = static_cast<std::uint8_t>(policy->metric);  // the policy's, not the indexed one
    h.record_count = record_count;
    h.centroid_offset = kSectionHeaderLen;
    h.centroid_len = centroid_len();
    h.index_offset = kSectionHeaderLen + centroid_len();
    h.index_len = index_len;
    encode_section_header(h, out);
    std::uint8_t* p = out + kSectionHeaderLen;
    if (!sphere.centroid.empty()) std::memcpy(p, sphere.centroid.data(), 4 * sphere.centroid.size());
    std::memcpy(p + 4 * sphere.centroid.size(), &sphere.radius, 4);
  }

  void drop_index() {
    graph = nullptr;
    owned_graph.reset();
    std::vector<std::uint8_t>().swap(blob);
  }

  // Writes size() bytes at `out` and drops the index it held.
  void write(std::uint8_t* out, std::uint64_t record_count, std::uint64_t section_offset) {
    write_head(out, record_count);
    std::uint8_t* p = out + head_len();
    if (const index::HnswIndex* g = owned_graph ? &*owned_graph : graph) {
      index::serialize_hnsw_snapshot_into(*g, {p, static_cast<std::size_t>(index_len)});
    } else if (!blob.empty()) {
      std::memcpy(p, blob.data(), blob.size());
    }
    p += index_len;
    encode_section_trailer({section_offset, size(), kLayoutVersion, kind}, p);
    drop_index();
  }

  // The same size() bytes handed to `out` in order, the graph encoded in
  // pieces; drops the index it held.
  Status stream(const ByteSink& out, std::uint64_t record_count, std::uint64_t section_offset) {
    std::vector<std::uint8_t> head(head_len());
    write_head(head.data(), record_count);
    FX_TRY(out(head));
    std::uint64_t passed = 0;
    const auto counted = [&](std::span<const std::uint8_t> b) {
      passed += b.size();
      return out(b);
    };
    if (const index::HnswIndex* g = owned_graph ? &*owned_graph : graph) {
      FX_TRY(index::serialize_hnsw_snapshot_to(*g, counted));
    } else if (!blob.empty()) {
      FX_TRY(counted(blob));
    }
    FX_ASSERT(passed == index_len, "streamed index of another length than its section names");
    std::uint8_t trailer[kTrailerLen];
    encode_section_trailer({section_offset, size(), kLayoutVersion, kind}, trailer);
    FX_TRY(out({trailer, kTrailerLen}));
    drop_index();
    return {};
  }
};

PendingSection hnsw_section(const core::VectorStoragePolicy& policy, vec::BoundingSphere sphere,
                            const index::HnswIndex& graph) {
  PendingSection s;
  s.policy = &policy;
  s.kind = kKindHnsw;
  s.sphere = std::move(sphere);
  s.graph = &graph;
  s.index_len = index::hnsw_snapshot_size(graph);
  return s;
}

// Pre-normalisation, centroid and index of one column (steps 1 to 5 of a
// section build); the bytes are made by PendingSection::write.
Result<PendingSection> prepare_section(const core::VectorStoragePolicy& policy,
                                       const Vectors& vectors, std::uint64_t record_count,
                                       const IndexBuildConfig& config,
                                       const index::IvfPqCodebook* ivf_codebook) {
  FX_TRY(check_vectors(policy, parquet::VectorRows{vectors}, record_count));
  Indexed x = prepare(policy, vectors);
  vec::BoundingSphere sphere =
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
    if (x.vectors == &x.normalized) {
      in.flat.reserve(n * policy.dim);
      for (auto& v : x.normalized) {
        in.flat.insert(in.flat.end(), v.begin(), v.end());
        std::vector<float>().swap(v);
      }
    } else {
      in.flat.reserve(n * policy.dim);
      for (const auto& v : *x.vectors) in.flat.insert(in.flat.end(), v.begin(), v.end());
    }
    PendingSection out;
    out.policy = &policy;
    out.kind = kKindHnsw;
    out.sphere = std::move(sphere);
    out.owned_graph = index::hnsw_build(std::move(in));
    out.index_len = index::hnsw_snapshot_size(*out.owned_graph);
    return out;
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
  PendingSection out;
  out.policy = &policy;
  out.kind = kKindIvfPq;
  out.sphere = std::move(sphere);
  FX_ASSIGN_OR_RETURN(out.blob, index::serialize_ivf_pq_codebook(built));
  out.index_len = out.blob.size();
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
  FX_ASSIGN_OR_RETURN(PendingSection s,
                      prepare_section(policy, vectors, record_count, config, ivf_codebook));
  std::vector<std::uint8_t> out(s.size());
  s.write(out.data(), record_count, section_offset);
  return out;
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
  FX_ASSIGN_OR_RETURN(const Head head, probe_head(primary, batch, parquet::VectorRows{*columns[0].vectors},
                                                  writer.field_ids));
  const std::uint64_t r = head.record_count;
  const std::uint64_t f = head.footer_start;

  std::vector<PendingSection> sections;
  sections.reserve(columns.size());
  parquet::KeyValuePairs pairs;
  std::uint64_t o = f;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    const auto& c = columns[i];
    FX_ASSIGN_OR_RETURN(auto s, prepare_section(*c.policy, *c.vectors, r, writer.index,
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
  std::uint64_t fts_len = 0;
  if (blob) {
    fts_len = kFtsHeaderLen + (*blob ? static_cast<std::uint64_t>((*blob)->size()) : 0);
    pairs.emplace_back(std::string(kFtsOffsetKey), offset_text(o));
  }

  FX_ASSIGN_OR_RETURN(Assembly out, Assembly::start(head, o - f + fts_len, pairs));
  std::uint64_t at = f;
  for (auto& s : sections) {
    const std::uint64_t len = s.size();
    s.write(out.at(at, len), r, at);
    at += len;
  }
  if (blob) {
    const std::span<const std::uint8_t> b = *blob ? span_of(*blob) : std::span<const std::uint8_t>();
    std::uint8_t* p = out.at(at, fts_len);
    encode_fts_header(b.size(), p);
    if (!b.empty()) std::memcpy(p + kFtsHeaderLen, b.data(), b.size());
    blob.reset();
  }
  return std::move(out).finish(primary, batch, parquet::VectorRows{*columns[0].vectors}, pairs,
                               writer.field_ids, "write_multi", false);
}

namespace {

// The layout of a file around a prebuilt graph: the first encoding's head,
// the section, the offset keys and the caller's full-text blob.
struct AroundGraph {
  Head head;
  PendingSection section;
  parquet::KeyValuePairs pairs;
  std::span<const std::uint8_t> fts_blob;
  std::uint64_t fts_len = 0;

  std::uint64_t middle() const { return section.size() + fts_len; }
  void fts_header(std::uint8_t* p) const { encode_fts_header(fts_blob.size(), p); }
};

Result<AroundGraph> plan_around_graph(const VectorFileWriter& writer, const arrow::RecordBatch& batch,
                                      parquet::VectorRows vectors, const index::HnswIndex& graph,
                                      const std::function<vec::BoundingSphere()>& sphere_of) {
  AroundGraph a;
  FX_ASSIGN_OR_RETURN(a.head, probe_head(writer.policy, batch, vectors, writer.field_ids));
  const std::uint64_t r = a.head.record_count;
  const std::uint64_t f = a.head.footer_start;
  // A graph over other rows would break the positional invariant of the file.
  if (graph.size() != r) return core::fail(CoreError::positional_invariant(r, graph.size()));
  FX_TRY(check_vectors(writer.policy, vectors, r));
  a.section = hnsw_section(writer.policy, sphere_of(), graph);
  a.pairs.emplace_back(std::string(kFooterOffsetKey), offset_text(f));
  // A full-text blob the caller built goes after the index section, as in
  // write_multi.
  if (writer.fts_blob) {
    if (*writer.fts_blob) a.fts_blob = span_of(*writer.fts_blob);
    a.fts_len = kFtsHeaderLen + a.fts_blob.size();
    a.pairs.emplace_back(std::string(kFtsOffsetKey), offset_text(f + a.section.size()));
  }
  return a;
}

// write_with_prebuilt_hnsw over vectors in either form, with the section's
// centroid and radius already known.
Result<parquet::Bytes> write_around_graph(const VectorFileWriter& writer,
                                          const arrow::RecordBatch& batch,
                                          parquet::VectorRows vectors,
                                          const index::HnswIndex& graph,
                                          const std::function<vec::BoundingSphere()>& sphere_of) {
  const core::VectorStoragePolicy policy = writer.policy;
  FX_ASSIGN_OR_RETURN(AroundGraph a, plan_around_graph(writer, batch, vectors, graph, sphere_of));
  const std::uint64_t r = a.head.record_count;
  const std::uint64_t f = a.head.footer_start;
  const std::uint64_t section_len = a.section.size();
  FX_ASSIGN_OR_RETURN(Assembly out, Assembly::start(a.head, a.middle(), a.pairs));
  a.section.write(out.at(f, section_len), r, f);
  if (writer.fts_blob) {
    std::uint8_t* p = out.at(f + section_len, a.fts_len);
    a.fts_header(p);
    if (!a.fts_blob.empty()) std::memcpy(p + kFtsHeaderLen, a.fts_blob.data(), a.fts_blob.size());
  }
  return std::move(out).finish(policy, batch, vectors, a.pairs, writer.field_ids,
                               "write_with_prebuilt_hnsw", true);
}

// The second encoding handed on in file order: the bytes before the footer
// start as they come (hashed, to compare with the first encoding), then the
// sections, then the footer, a copy of which is kept.
class StreamSink final : public CountingSink {
 public:
  StreamSink(const ByteSink& out, std::uint64_t gap_at, std::function<Status()> middle)
      : out_(out), gap_at_(gap_at), middle_(std::move(middle)) {}

  arrow::Status Write(const void* data, std::int64_t n) override {
    const auto* p = static_cast<const std::uint8_t*>(data);
    auto left = static_cast<std::uint64_t>(n);
    if (left > 0 && pos_ < gap_at_) {
      const std::uint64_t chunk = std::min(left, gap_at_ - pos_);
      crc_ = common::crc32(crc_, std::span(p, static_cast<std::size_t>(chunk)));
      ARROW_RETURN_NOT_OK(pass({p, static_cast<std::size_t>(chunk)}));
      p += chunk;
      left -= chunk;
      pos_ += chunk;
    }
    if (left == 0) return arrow::Status::OK();
    if (!middle_done_) {
      middle_done_ = true;
      if (!err_)
        if (auto st = middle_(); !st) err_ = std::move(st).error();
    }
    footer_.insert(footer_.end(), p, p + left);
    ARROW_RETURN_NOT_OK(pass({p, static_cast<std::size_t>(left)}));
    pos_ += left;
    return arrow::Status::OK();
  }

  const std::optional<CoreError>& error() const { return err_; }
  bool reached_footer() const { return middle_done_; }
  std::uint32_t crc() const { return crc_; }
  std::vector<std::uint8_t>& footer() { return footer_; }

 private:
  arrow::Status pass(std::span<const std::uint8_t> b) {
    if (!err_)
      if (auto st = out_(b); !st) err_ = std::move(st).error();
    if (err_) return arrow::Status::IOError(err_->to_string());
    return arrow::Status::OK();
  }

  const ByteSink& out_;
  std::uint64_t gap_at_;
  std::function<Status()> middle_;
  bool middle_done_ = false;
  std::uint32_t crc_ = 0;
  std::vector<std::uint8_t> footer_;
  std::optional<CoreError> err_;
};

// The second encoding handed to `out` with the middle written by `middle`
// when the encoder reaches its footer, checked against the first encoding.
Result<StreamedFile> stream_second_encoding(const core::VectorStoragePolicy& policy,
                                            const VectorFileWriter& writer, const arrow::RecordBatch& batch,
                                            parquet::VectorRows vectors, const Head& head,
                                            const parquet::KeyValuePairs& pairs, const ByteSink& out,
                                            const std::function<Status(const ByteSink&)>& middle) {
  const std::uint64_t f = head.footer_start;
  std::uint64_t written = 0;
  const ByteSink counted = [&](std::span<const std::uint8_t> b) {
    written += b.size();
    return out(b);
  };
  auto sink = std::make_shared<StreamSink>(counted, f, [&]() -> Status { return middle(counted); });
  auto encoded = parquet::write_vector_parquet_to(policy, batch, vectors, pairs, writer.field_ids, sink);
  if (sink->error()) return core::fail(*sink->error());
  if (!encoded) return core::fail(std::move(encoded).error());
  if (!sink->reached_footer())
    return core::fail(CoreError::parquet(fmt::format(
        "write_with_prebuilt_hnsw: the second Parquet encoding of the batch ends before the footer "
        "start of the first ({} bytes); refusing to splice",
        f)));
  auto g = parse_parquet_tail(sink->footer());
  if (!g)
    return core::fail(CoreError::parquet(
        fmt::format("footer_start unstable in write_with_prebuilt_hnsw: {}", g.error().to_string())));
  if (*g != 0 || sink->crc() != head.crc)
    return core::fail(CoreError::parquet(fmt::format(
        "write_with_prebuilt_hnsw: the two Parquet encodings of the batch differ before the footer "
        "start ({} and {} bytes); refusing to splice",
        f, f + *g)));
  StreamedFile done;
  done.size = written;
  done.section_offset = f;
  done.footer = std::move(sink->footer());
  return done;
}

Result<StreamedFile> stream_around_graph(const VectorFileWriter& writer, const arrow::RecordBatch& batch,
                                         parquet::VectorRows vectors, const index::HnswIndex& graph,
                                         const std::function<vec::BoundingSphere()>& sphere_of,
                                         const ByteSink& out) {
  const core::VectorStoragePolicy policy = writer.policy;
  FX_ASSIGN_OR_RETURN(AroundGraph a, plan_around_graph(writer, batch, vectors, graph, sphere_of));
  const std::uint64_t r = a.head.record_count;
  const std::uint64_t f = a.head.footer_start;
  return stream_second_encoding(policy, writer, batch, vectors, a.head, a.pairs, out,
                                [&](const ByteSink& counted) -> Status {
                                  FX_TRY(a.section.stream(counted, r, f));
                                  if (writer.fts_blob) {
                                    std::uint8_t h[kFtsHeaderLen];
                                    a.fts_header(h);
                                    FX_TRY(counted({h, kFtsHeaderLen}));
                                    if (!a.fts_blob.empty()) FX_TRY(counted(a.fts_blob));
                                  }
                                  return {};
                                });
}

// The centroid and radius of the vectors the graph holds.
vec::BoundingSphere graph_sphere(const core::VectorStoragePolicy& policy, const index::HnswIndex& graph) {
  const auto metric = static_cast<std::uint8_t>(policy.metric);
  if (graph.half_stored()) return vec::centroid_and_radius_half(graph.half_vecs, policy.dim, metric);
  return vec::centroid_and_radius_flat(graph.flat_vecs, policy.dim, metric);
}

// The column's vectors as the graph holds them (not for a pre-normalised
// column, whose graph holds unit vectors).
Result<parquet::VectorRows> rows_of_graph(const core::VectorStoragePolicy& policy,
                                          const index::HnswIndex& graph) {
  if (policy.metric == core::Metric::Cosine && policy.pre_normalize)
    return core::fail(CoreError::invalid_argument(
        "a pre-normalised column's graph holds unit vectors, not the stored ones"));
  const std::size_t values = graph.size() * static_cast<std::size_t>(policy.dim);
  if (graph.dim != policy.dim) return core::fail(CoreError::dimension_mismatch(policy.dim, graph.dim));
  if (graph.half_stored() && graph.half_vecs.size() == values)
    return parquet::VectorRows(graph.half_vecs.data(), graph.size(), policy.dim);
  if (graph.flat_vecs.size() != values) return core::fail(CoreError::dimension_mismatch(policy.dim, graph.dim));
  return parquet::VectorRows(graph.flat_vecs.data(), graph.size(), policy.dim);
}

}  // namespace

Result<parquet::Bytes> write_with_prebuilt_hnsw(const VectorFileWriter& writer,
                                                const arrow::RecordBatch& batch,
                                                const Vectors& vectors,
                                                const index::HnswIndex& graph) {
  return write_around_graph(writer, batch, parquet::VectorRows{vectors}, graph, [&] {
    Indexed x = prepare(writer.policy, vectors);
    return vec::centroid_and_radius(*x.vectors, static_cast<std::uint8_t>(x.metric));
  });
}

Result<parquet::Bytes> write_with_prebuilt_hnsw(const VectorFileWriter& writer,
                                                const arrow::RecordBatch& batch,
                                                const index::HnswIndex& graph) {
  const core::VectorStoragePolicy& policy = writer.policy;
  FX_ASSIGN_OR_RETURN(const parquet::VectorRows rows, rows_of_graph(policy, graph));
  return write_around_graph(writer, batch, rows, graph, [&] { return graph_sphere(policy, graph); });
}

Result<StreamedFile> write_with_prebuilt_hnsw_to(const VectorFileWriter& writer,
                                                 const arrow::RecordBatch& batch,
                                                 const Vectors& vectors, const index::HnswIndex& graph,
                                                 const ByteSink& out) {
  return stream_around_graph(writer, batch, parquet::VectorRows{vectors}, graph, [&] {
    Indexed x = prepare(writer.policy, vectors);
    return vec::centroid_and_radius(*x.vectors, static_cast<std::uint8_t>(x.metric));
  }, out);
}

Result<StreamedFile> write_with_prebuilt_hnsw_to(const VectorFileWriter& writer,
                                                 const arrow::RecordBatch& batch,
                                                 const index::HnswIndex& graph, const ByteSink& out) {
  FX_ASSIGN_OR_RETURN(const parquet::VectorRows rows, rows_of_graph(writer.policy, graph));
  return stream_around_graph(writer, batch, rows, graph,
                             [&] { return graph_sphere(writer.policy, graph); }, out);
}

Result<std::optional<StreamedFile>> write_with_graph_to_come_to(const VectorFileWriter& writer,
                                                                const arrow::RecordBatch& batch,
                                                                const GraphToCome& graph,
                                                                const ByteSink& out,
                                                                const BytePatch& patch) {
  const core::VectorStoragePolicy policy = writer.policy;
  const index::HnswSnapshotHead& h = graph.head;
  if (writer.fts_blob)
    return core::fail(CoreError::invalid_argument(
        "a file begun before its graph is finished cannot carry a full-text section"));
  if (policy.metric == core::Metric::Cosine && policy.pre_normalize)
    return core::fail(CoreError::invalid_argument(
        "a pre-normalised column's graph holds unit vectors, not the stored ones"));
  if (h.dim != policy.dim) return core::fail(CoreError::dimension_mismatch(policy.dim, h.dim));
  if (h.values != h.rows * static_cast<std::uint64_t>(h.dim) || (!h.half && !h.flat && h.values != 0))
    return core::fail(CoreError::dimension_mismatch(policy.dim, h.dim));
  const auto n = static_cast<std::size_t>(h.rows);
  const parquet::VectorRows rows =
      h.half ? parquet::VectorRows(h.half, n, policy.dim) : parquet::VectorRows(h.flat, n, policy.dim);
  FX_ASSIGN_OR_RETURN(const Head head, probe_head(policy, batch, rows, writer.field_ids));
  const std::uint64_t r = head.record_count;
  const std::uint64_t f = head.footer_start;
  if (h.rows != r) return core::fail(CoreError::positional_invariant(r, h.rows));
  FX_TRY(check_vectors(policy, rows, r));
  PendingSection section;
  section.policy = &policy;
  section.kind = kKindHnsw;
  {
    const auto metric = static_cast<std::uint8_t>(policy.metric);
    section.sphere = h.half ? vec::centroid_and_radius_half({h.half, n * policy.dim}, policy.dim, metric)
                            : vec::centroid_and_radius_flat({h.flat, n * policy.dim}, policy.dim, metric);
  }
  parquet::KeyValuePairs pairs;
  pairs.emplace_back(std::string(kFooterOffsetKey), offset_text(f));
  bool mismatch = false;
  auto done = stream_second_encoding(
      policy, writer, batch, rows, head, pairs, out, [&](const ByteSink& counted) -> Status {
        // The header goes out with its index length unknown, and is set
        // again once the graph is done.
        std::vector<std::uint8_t> head_bytes(section.head_len());
        section.write_head(head_bytes.data(), r);
        FX_TRY(counted(head_bytes));
        std::uint64_t passed = 0;
        const ByteSink index_bytes = [&](std::span<const std::uint8_t> b) {
          passed += b.size();
          return counted(b);
        };
        FX_TRY(index::serialize_hnsw_snapshot_head_to(h, index_bytes));
        const index::HnswIndex* g = graph.wait();
        if (!g) return core::fail(CoreError::invalid_argument("the file's graph was not built"));
        if (!index::hnsw_snapshot_head_matches(h, *g)) {
          mismatch = true;
          return core::fail(CoreError::invalid_argument("the finished graph is not the one the file began"));
        }
        FX_TRY(index::serialize_hnsw_snapshot_links_to(*g, index_bytes));
        section.index_len = index::hnsw_snapshot_size(*g);
        FX_ASSERT(passed == section.index_len, "streamed index of another length than its section names");
        std::uint8_t trailer[kTrailerLen];
        encode_section_trailer({f, section.size(), kLayoutVersion, section.kind}, trailer);
        FX_TRY(counted({trailer, kTrailerLen}));
        section.write_head(head_bytes.data(), r);
        return patch(f, head_bytes);
      });
  if (mismatch) return std::optional<StreamedFile>();
  if (!done) return core::fail(std::move(done).error());
  return std::optional<StreamedFile>(std::move(*done));
}

Result<parquet::ParquetFile> write_parquet_only(const VectorFileWriter& writer,
                                                const arrow::RecordBatch& batch,
                                                const Vectors& vectors) {
  const core::VectorStoragePolicy policy = writer.policy;
  return parquet::write_vector_parquet(policy, batch, vectors, {}, writer.field_ids);
}

}  // namespace fenwix::file
