// Fixtures of the data-file tests: batches, vectors, and a way to build files
// with chosen footer key-value pairs around chosen section bytes (for the
// damaged-file tables).
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "../../fenwix-parquet/tests/test_support.h"
#include "fenwix/file/layout.h"
#include "fenwix/file/writer.h"
#include "fenwix/parquet/writer.h"

namespace fenwix::file::testing {

using parquet::testing::ids_and_texts;
using parquet::testing::policy;
using parquet::testing::ramp_vectors;

inline Vectors random_vectors(std::size_t n, std::uint32_t dim, std::uint32_t seed = 1) {
  Vectors out(n, std::vector<float>(dim));
  std::uint32_t x = seed * 2654435761u + 12345u;
  for (auto& v : out)
    for (auto& f : v) {
      x = x * 1664525u + 1013904223u;
      f = static_cast<float>(x >> 8) / static_cast<float>(1u << 24) - 0.5f;
    }
  return out;
}

inline std::vector<std::uint8_t> to_vec(const parquet::Bytes& b) {
  return {b->data(), b->data() + b->size()};
}

inline std::uint64_t tail(const parquet::Bytes& b) {
  return parse_parquet_tail(parquet::as_span(b)).value();
}

// P[0..F] + middle + Q[G..] where Q carries `pairs`: a data file with any
// footer keys around any middle bytes.
inline parquet::Bytes splice(const core::VectorStoragePolicy& p, const arrow::RecordBatch& batch,
                             const Vectors& vectors, const parquet::KeyValuePairs& pairs,
                             const std::vector<std::uint8_t>& middle) {
  auto first = parquet::write_vector_parquet(p, batch, vectors, {}).value();
  auto second = parquet::write_vector_parquet(p, batch, vectors, pairs).value();
  const auto f = tail(first.bytes), g = tail(second.bytes);
  std::vector<std::uint8_t> out(first.bytes->data(), first.bytes->data() + f);
  out.insert(out.end(), middle.begin(), middle.end());
  out.insert(out.end(), second.bytes->data() + g, second.bytes->data() + second.bytes->size());
  return parquet::bytes_from_vector(std::move(out));
}

// The footer start P's encoding has for this batch and policy.
inline std::uint64_t parquet_head(const core::VectorStoragePolicy& p, const arrow::RecordBatch& batch,
                                  const Vectors& vectors) {
  return tail(parquet::write_vector_parquet(p, batch, vectors, {}).value().bytes);
}

}  // namespace fenwix::file::testing
