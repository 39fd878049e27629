// Fuzz target: the stored text-statistics decoders (the BM25 blob, both as
// given and with the input as its payload, and bloom filter bytes) and the
// tokenizer on arbitrary bytes must answer with a value or an error, never a
// crash, an out-of-bounds read or a huge allocation.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <zstd.h>

#include "fenwix/query/text/bloom.h"
#include "fenwix/query/text/bm25.h"
#include "fenwix/query/text/tokenizer.h"

using namespace fenwix::query::text;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)decode_bm25_stats({data, size});
  std::vector<std::uint8_t> z(ZSTD_compressBound(size));
  const std::size_t n = ZSTD_compress(z.data(), z.size(), data, size, 1);
  if (!ZSTD_isError(n)) {
    z.resize(n);
    auto s = decode_bm25_stats(z);
    if (s) (void)encode_bm25_stats(*s);
  }
  if (auto f = BloomFilter::from_bytes({data, size})) (void)f->might_contain("term");
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const auto& t : tokenize_terms(text)) (void)t.size();
  return 0;
}

extern "C" void fenwix_fuzz_seeds(std::vector<std::string>* seeds) {
  Bm25Stats s;
  std::vector<std::string_view> texts = {"the cat sat", "\u00c9t\u00e9 \u03a3\u0391\u03a3"};
  accumulate_bm25_stats(s, texts);
  if (auto b = encode_bm25_stats(s)) {
    seeds->emplace_back(b->begin(), b->end());
    std::vector<std::uint8_t> raw(ZSTD_getFrameContentSize(b->data(), b->size()));
    ZSTD_decompress(raw.data(), raw.size(), b->data(), b->size());
    seeds->emplace_back(raw.begin(), raw.end());
  }
  auto f = BloomFilter::for_rows(3);
  f.insert("abc");
  auto fb = f.to_bytes();
  seeds->emplace_back(fb.begin(), fb.end());
  seeds->emplace_back("Hello, World! \u0130 \u4e2d\u6587");
}
