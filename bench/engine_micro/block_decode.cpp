// Postings block decoding per bit width: unpacking 128 values (SSE2 and
// the scalar reference), and the strictly sorted doc-id decode a posting
// list runs per block (unpack and prefix sum). Bytes per second count the
// 128 decoded u32 values.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "sorvane/postings/compression.h"

using namespace sorvane;

namespace {

std::vector<uint8_t> packed_block(uint8_t width) {
  std::mt19937 rng(width);
  Block v;
  const uint32_t mask = width == 32 ? 0xFFFFFFFFu : (uint32_t{1} << width) - 1;
  for (auto& x : v) x = static_cast<uint32_t>(rng()) & mask;
  std::vector<uint8_t> out(16 * width + 16);
  bitpack::pack(v.data(), width, out.data());
  return out;
}

void unpack(benchmark::State& state, bitpack::Impl impl) {
  const auto width = static_cast<uint8_t>(state.range(0));
  const auto bytes = packed_block(width);
  Block out;
  for (auto _ : state) {
    bitpack::unpack(bytes.data(), width, out.data(), impl);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 128 * 4);
}

void BM_unpack_sse2(benchmark::State& state) { unpack(state, bitpack::Impl::Sse2); }
void BM_unpack_scalar(benchmark::State& state) { unpack(state, bitpack::Impl::Scalar); }

void BM_doc_block_strict(benchmark::State& state) {
  const auto width = static_cast<uint8_t>(state.range(0));
  const auto bytes = packed_block(width);
  BlockDecoder dec;
  for (auto _ : state) {
    dec.uncompress_block_sorted(bytes.data(), 1000, width, true);
    benchmark::DoNotOptimize(dec.output);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 128 * 4);
}

void widths(benchmark::internal::Benchmark* b) {
  for (int w : {0, 1, 2, 3, 4, 5, 6, 7, 8, 10, 12, 16, 20, 24, 28, 32}) b->Arg(w);
}

}  // namespace

BENCHMARK(BM_unpack_sse2)->Apply(widths);
BENCHMARK(BM_unpack_scalar)->Apply(widths);
BENCHMARK(BM_doc_block_strict)->Apply(widths);
