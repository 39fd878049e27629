#include "fenwix/index/ivf_pq_snapshot.h"

#include <algorithm>

#include "fenwix/index/blob.h"

namespace fenwix::index {

namespace {

CoreError corrupt(std::string what) {
  return CoreError::serialization("corrupt IVF-PQ index: " + what);
}

// Every relation search relies on, checked before the index is used.
Status check_relations(const IvfPqIndex& ix, std::uint64_t flat_count) {
  const std::uint64_t nlist = ix.config.nlist;
  const std::uint64_t pq_m = ix.config.pq_m;
  const auto& pq = ix.pq;
  if (ix.dim == 0) return core::fail(corrupt("dim is 0"));
  if (flat_count / ix.dim != nlist)
    return core::fail(corrupt(fmt::format("{} coarse centroid values hold {} centroids of dim {}, nlist is {}",
                                          flat_count, flat_count / ix.dim, ix.dim, nlist)));
  if (ix.config.nprobe > nlist)
    return core::fail(corrupt(fmt::format("nprobe {} exceeds nlist {}", ix.config.nprobe, nlist)));
  // Training never stores 0; with lists to probe it would answer every query
  // with nothing.
  if (ix.config.nprobe == 0 && nlist > 0)
    return core::fail(corrupt(fmt::format("nprobe is 0 with nlist {}", nlist)));
  if (ix.lists.size() != nlist)
    return core::fail(corrupt(fmt::format("{} inverted lists for nlist {}", ix.lists.size(), nlist)));
  if (ix.codes.size() != nlist)
    return core::fail(corrupt(fmt::format("{} code lists for nlist {}", ix.codes.size(), nlist)));
  if (pq_m != pq.num_subvectors)
    return core::fail(corrupt(fmt::format("pq_m {} differs from the quantiser's num_subvectors {}",
                                          pq_m, pq.num_subvectors)));
  if (pq.subvector_dim == 0 || pq.num_subvectors > ix.dim / pq.subvector_dim ||
      pq.num_subvectors * pq.subvector_dim != ix.dim)
    return core::fail(corrupt(fmt::format("num_subvectors {} x subvector_dim {} is not dim {}",
                                          pq.num_subvectors, pq.subvector_dim, ix.dim)));
  if (pq.codebooks.size() != pq.num_subvectors)
    return core::fail(corrupt(fmt::format("{} sub-codebooks for num_subvectors {}",
                                          pq.codebooks.size(), pq.num_subvectors)));
  for (std::size_t j = 0; j < pq.codebooks.size(); ++j) {
    const auto& book = pq.codebooks[j];
    if (book.size() > 256)
      return core::fail(corrupt(fmt::format("sub-codebook {} has {} centroids (at most 256)", j, book.size())));
    // Training gives every sub-space as many centroids; search sizes its
    // distance table by the largest, so a lone full sub-codebook among empty
    // ones would make each query allocate far more than the blob holds.
    if (book.size() != pq.codebooks[0].size())
      return core::fail(corrupt(fmt::format("sub-codebook {} has {} centroids, sub-codebook 0 has {}",
                                            j, book.size(), pq.codebooks[0].size())));
    for (std::size_t c = 0; c < book.size(); ++c)
      if (book[c].size() != pq.subvector_dim)
        return core::fail(corrupt(fmt::format("centroid {} of sub-codebook {} has {} values, subvector_dim is {}",
                                              c, j, book[c].size(), pq.subvector_dim)));
  }
  // Row ids are the rows' positions in their data file: every row sits in
  // exactly one list, so the ids are 0 .. n-1, each once. Search hands them
  // back as rows to fetch.
  std::uint64_t total = 0;
  for (const auto& l : ix.lists) total += l.size();
  std::vector<bool> seen(static_cast<std::size_t>(total), false);
  for (std::size_t i = 0; i < nlist; ++i)
    for (const std::uint64_t id : ix.lists[i]) {
      if (id >= total)
        return core::fail(corrupt(fmt::format("list {} holds row id {}, but the index has {} rows",
                                              i, id, total)));
      if (seen[static_cast<std::size_t>(id)])
        return core::fail(corrupt(fmt::format("row id {} appears twice (again in list {})", id, i)));
      seen[static_cast<std::size_t>(id)] = true;
    }
  for (std::size_t i = 0; i < nlist; ++i) {
    const std::uint64_t rows = ix.lists[i].size();
    const std::uint64_t bytes = ix.codes[i].size();
    if (bytes % pq_m != 0 || bytes / pq_m != rows)
      return core::fail(corrupt(fmt::format("list {} has {} rows but {} code bytes (pq_m {})", i,
                                            rows, bytes, pq_m)));
    const std::uint8_t* code = ix.codes[i].data();
    for (std::uint64_t b = 0; b < bytes; ++b) {
      const std::size_t j = static_cast<std::size_t>(b % pq_m);
      if (code[b] >= pq.codebooks[j].size())
        return core::fail(corrupt(fmt::format(
            "list {} row {} has code {} for sub-space {}, whose sub-codebook holds {} centroids", i,
            b / pq_m, code[b], j, pq.codebooks[j].size())));
    }
  }
  return {};
}

// A count, then that many length-prefixed sequences of T (a sub-codebook,
// the row ids or the codes of every list). The reservation is bounded by
// what the remaining bytes can hold.
template <class T>
Result<std::vector<std::vector<T>>> read_seqs(BlobReader& r) {
  FX_ASSIGN_OR_RETURN(std::uint64_t n, r.count());
  std::vector<std::vector<T>> out;
  out.reserve(r.max_elements(n, 8));
  for (std::uint64_t i = 0; i < n; ++i) {
    FX_ASSIGN_OR_RETURN(std::vector<T> v, r.seq<T>());
    out.push_back(std::move(v));
  }
  return out;
}

}  // namespace

Result<std::vector<std::uint8_t>> serialize_ivf_pq_codebook(const IvfPqIndex& index) {
  std::uint64_t flat = 0;
  for (const auto& c : index.coarse_centroids) flat += c.size();
  std::size_t size = 89 + 4 * flat;
  for (const auto& book : index.pq.codebooks) {
    size += 8;
    for (const auto& c : book) size += 8 + 4 * c.size();
  }
  size += 8;
  for (const auto& l : index.lists) size += 8 + 8 * l.size();
  size += 8;
  for (const auto& c : index.codes) size += 8 + c.size();

  BlobWriter w(size + 1);
  w.u64(index.config.nlist);
  w.u64(index.config.nprobe);
  w.u64(index.config.pq_m);
  w.u64(index.config.pq_k);
  w.u64(index.config.max_iter);
  w.u64(index.dim);
  w.u8(static_cast<std::uint8_t>(index.metric));
  w.count(flat);
  for (const auto& c : index.coarse_centroids)
    for (float v : c) w.f32(v);
  w.u64(index.pq.num_subvectors);
  w.u64(index.pq.num_centroids);
  w.u64(index.pq.subvector_dim);
  w.count(index.pq.codebooks.size());
  for (const auto& book : index.pq.codebooks) {
    w.count(book.size());
    for (const auto& c : book) w.seq<float>(c);
  }
  w.count(index.lists.size());
  for (const auto& l : index.lists) w.seq<std::uint64_t>(l);
  w.count(index.codes.size());
  for (const auto& c : index.codes) w.seq<std::uint8_t>(c);
  w.u8(index.residual ? 1 : 0);
  return std::move(w).finish();
}

Result<IvfPqIndex> deserialize_ivf_pq_codebook(std::span<const std::uint8_t> bytes) {
  BlobReader r(bytes);
  FX_TRY(r.need(48));
  IvfPqIndex ix;
  FX_ASSIGN_OR_RETURN(ix.config.nlist, r.u64());
  FX_ASSIGN_OR_RETURN(ix.config.nprobe, r.u64());
  FX_ASSIGN_OR_RETURN(ix.config.pq_m, r.u64());
  FX_ASSIGN_OR_RETURN(ix.config.pq_k, r.u64());
  FX_ASSIGN_OR_RETURN(ix.config.max_iter, r.u64());
  FX_ASSIGN_OR_RETURN(ix.dim, r.u64());
  FX_ASSIGN_OR_RETURN(std::uint8_t metric, r.u8());
  FX_ASSIGN_OR_RETURN(std::vector<float> flat, r.seq<float>());
  FX_ASSIGN_OR_RETURN(ix.pq.num_subvectors, r.u64());
  FX_ASSIGN_OR_RETURN(ix.pq.num_centroids, r.u64());
  FX_ASSIGN_OR_RETURN(ix.pq.subvector_dim, r.u64());
  {
    FX_ASSIGN_OR_RETURN(std::uint64_t nbooks, r.count());
    ix.pq.codebooks.reserve(r.max_elements(nbooks, 8));
    for (std::uint64_t j = 0; j < nbooks; ++j) {
      FX_ASSIGN_OR_RETURN(Vectors book, read_seqs<float>(r));
      ix.pq.codebooks.push_back(std::move(book));
    }
  }
  FX_ASSIGN_OR_RETURN(ix.lists, read_seqs<std::uint64_t>(r));
  FX_ASSIGN_OR_RETURN(ix.codes, read_seqs<std::uint8_t>(r));
  // The flag byte may be missing (reads as 0); anything after it is ignored.
  ix.residual = r.remaining() > 0 && bytes[r.position()] != 0;
  ix.config.residual = ix.residual;

  if (metric > 3)
    return core::fail(CoreError::catalog(fmt::format(
        "IVF-PQ codebook deserialization: unknown metric byte {} (valid: 0=Cosine, 1=Euclidean, "
        "2=DotProduct, 3=NormalizedCosine)",
        metric)));
  ix.metric = static_cast<core::Metric>(metric);
  FX_TRY(check_relations(ix, flat.size()));

  // Consecutive centroids of dim values; a remainder shorter than dim is dropped.
  const std::size_t dim = static_cast<std::size_t>(ix.dim);
  const std::size_t count = flat.size() / dim;
  ix.coarse_centroids.resize(count);
  for (std::size_t i = 0; i < count; ++i)
    ix.coarse_centroids[i].assign(flat.begin() + i * dim, flat.begin() + (i + 1) * dim);
  ix.refresh_cache();
  return ix;
}

}  // namespace fenwix::index
