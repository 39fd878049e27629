// The data-file writer: a batch of rows with the vectors of its vector
// columns becomes the bytes of one data file (layout.h). The batch is encoded
// twice as Parquet: first without the offset keys, only to learn its footer
// start and a CRC-32 of the bytes before it (nothing of it is kept); then,
// once the sections are placed in the file's one buffer, with the offset
// keys straight into that buffer around them. The second encoding must match
// the first before the footer start, which is checked before the file is
// returned. Indexes are serialized in place, so the file is never held
// beside an encoding or an index blob. Nothing touches storage: callers
// store the returned bytes. Synchronous and CPU-bound; the
// index builders run on the process-wide data-parallel pool.
//
// The batch, the policies and the vectors are only read.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include <arrow/record_batch.h>

#include "fenwix/core/error.h"
#include "fenwix/core/schema.h"
#include "fenwix/file/fts.h"
#include "fenwix/index/hardware.h"
#include "fenwix/index/hnsw.h"
#include "fenwix/index/hnsw_snapshot.h"
#include "fenwix/index/ivf_pq.h"
#include "fenwix/parquet/writer.h"

namespace fenwix::file {

using Vectors = std::vector<std::vector<float>>;

// The index choice for every column of one call.
namespace index_build {
struct Hnsw {
  std::uint64_t m = 16;
  std::uint64_t ef_construction = 150;
  std::uint64_t capacity_hint = 1000000;  // the third HNSW parameter, passed through
  bool operator==(const Hnsw&) const = default;
};
struct IvfPq {
  core::IvfPqConfig config;
  bool operator==(const IvfPq&) const = default;
};
// Per column: IVF-PQ from 5000 vectors when a GPU backend is detected or the
// data-parallel pool has at least 9 threads, else HNSW (16, 150, 1000000).
struct Auto {
  bool operator==(const Auto&) const = default;
};
}  // namespace index_build
using IndexBuildConfig = std::variant<index_build::Hnsw, index_build::IvfPq, index_build::Auto>;

// The writer record the caller fills for one call.
struct VectorFileWriter {
  // The file's vector column for write_with_prebuilt_hnsw and
  // write_parquet_only; write_multi uses the policies of its columns.
  core::VectorStoragePolicy policy;
  // When present (and no fts_blob), write_multi builds a full-text blob.
  std::optional<FtsSettings> fts;
  // A blob the caller already built: used unchanged (also when empty).
  std::optional<parquet::Bytes> fts_blob;
  IndexBuildConfig index = index_build::Auto{};
  // A codebook trained elsewhere: IVF-PQ sections use it, nothing is trained.
  std::shared_ptr<const index::IvfPqCodebook> ivf_codebook;
  // Field ids from the table schema (the batch's fields carry theirs; see
  // write_vector_parquet); none: ids by position.
  std::optional<parquet::TableFieldIds> field_ids;
};

// One vector column of write_multi: its policy and one f32 vector per batch
// row (in row order). Both must outlive the call.
struct VectorColumn {
  const core::VectorStoragePolicy* policy = nullptr;
  const Vectors* vectors = nullptr;
};

// One or more vector columns; the first is the primary column whose policy
// and vectors make the Parquet part (later columns exist only as sections).
// Errors of the encoder, the footer rule and the index builders end the call;
// a failed full-text build leaves the file without a full-text section (a
// warning is logged).
Result<parquet::Bytes> write_multi(const VectorFileWriter& writer, const arrow::RecordBatch& batch,
                                   std::span<const VectorColumn> columns);

// One column whose HNSW graph the caller already built over exactly these
// vectors (row ids 0 .. n-1). A full-text section only from the writer's
// fts_blob (nothing is built here).
Result<parquet::Bytes> write_with_prebuilt_hnsw(const VectorFileWriter& writer,
                                                const arrow::RecordBatch& batch,
                                                const Vectors& vectors,
                                                const index::HnswIndex& graph);

// The same with the column's vectors taken from the graph's own flat
// vectors, so they are held once (not for a pre-normalised column, whose
// graph holds unit vectors: InvalidArgument). Same bytes as the call above
// with those vectors.
Result<parquet::Bytes> write_with_prebuilt_hnsw(const VectorFileWriter& writer,
                                                const arrow::RecordBatch& batch,
                                                const index::HnswIndex& graph);

// Where the bytes of a streamed file go, in order; an error ends the write.
using ByteSink = std::function<Status(std::span<const std::uint8_t>)>;

// What a streamed write tells of the file it made.
struct StreamedFile {
  std::uint64_t size = 0;            // bytes handed to the sink
  std::uint64_t section_offset = 0;  // the primary index section's header
  // The Parquet footer: its metadata, their length and "PAR1" (the file's
  // last bytes).
  std::vector<std::uint8_t> footer;
};

// The two write_with_prebuilt_hnsw calls with the file's bytes handed to
// `out` in order instead of held: the same bytes, the index section encoded
// from the graph in pieces. On an error the bytes passed so far are no file.
Result<StreamedFile> write_with_prebuilt_hnsw_to(const VectorFileWriter& writer,
                                                 const arrow::RecordBatch& batch,
                                                 const Vectors& vectors, const index::HnswIndex& graph,
                                                 const ByteSink& out);
Result<StreamedFile> write_with_prebuilt_hnsw_to(const VectorFileWriter& writer,
                                                 const arrow::RecordBatch& batch,
                                                 const index::HnswIndex& graph, const ByteSink& out);

// Rewrites bytes handed to a sink already, at an offset from the file's start.
using BytePatch = std::function<Status(std::uint64_t offset, std::span<const std::uint8_t>)>;

// A graph still being built when its file is begun: what its snapshot holds
// before the links, and a call that waits until it is done (null when it
// could not be built). The head's vector buffer is read while the graph is
// built, so the build must keep it as it is.
struct GraphToCome {
  index::HnswSnapshotHead head;
  std::function<const index::HnswIndex*()> wait;
};

// write_with_prebuilt_hnsw_to(writer, batch, graph, out) begun before the
// graph is finished: the Parquet pages, the section's header and centroid
// and the snapshot's head (its vectors) are handed to `out` before
// `graph.wait()` is called; the links follow, and the header's index length
// is then set through `patch`. The same bytes as for the finished graph.
// Nothing (and bytes that are no file) when the finished graph does not
// match the head written ahead of it. Takes no full-text blob: its offset
// key in the footer depends on the graph's size.
Result<std::optional<StreamedFile>> write_with_graph_to_come_to(const VectorFileWriter& writer,
                                                                const arrow::RecordBatch& batch,
                                                                const GraphToCome& graph,
                                                                const ByteSink& out,
                                                                const BytePatch& patch);

// The Parquet part alone (no section, no offset key): what
// write_vector_parquet gives for the writer's policy and no extra pairs.
Result<parquet::ParquetFile> write_parquet_only(const VectorFileWriter& writer,
                                                const arrow::RecordBatch& batch,
                                                const Vectors& vectors);

// The bytes of one index section whose header will sit at absolute offset
// `section_offset` (written into the trailer).
Result<std::vector<std::uint8_t>> build_index_section(const core::VectorStoragePolicy& policy,
                                                      const Vectors& vectors,
                                                      std::uint64_t record_count,
                                                      std::uint64_t section_offset,
                                                      const IndexBuildConfig& index,
                                                      const index::IvfPqCodebook* ivf_codebook);

// ---- Pieces of the section build, exposed for callers and tests ----

// The Auto rule, resolved: Hnsw or IvfPq for n vectors of `dim` under the
// given backend and pool size. A non-Auto config is returned unchanged.
IndexBuildConfig resolve_index_config(const IndexBuildConfig& config, std::uint64_t n,
                                      std::uint32_t dim, index::HardwareBackend backend,
                                      std::size_t pool_threads);

// The IVF-PQ settings Auto picks: nlist = clamp(trunc(sqrt n), 16, 1024),
// nprobe = nlist / 4, pq_m = the largest divisor of dim not above
// clamp(dim / 8, 4, 96), pq_k 256, max_iter 25, no residual.
core::IvfPqConfig auto_ivf_pq_config(std::uint64_t n, std::uint32_t dim);

// Unit-length copy (sum of squares in f32, in order; a sum below 1e-12 leaves
// the vector unchanged, else every component times the f32 1/sqrt(sum)).
std::vector<float> normalized_copy(std::span<const float> v);

}  // namespace fenwix::file
