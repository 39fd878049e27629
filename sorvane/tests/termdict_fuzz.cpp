// Fuzz target for the term file: open any bytes as a field's term
// dictionary, look up every ordinal and stream every term. Every input must
// give values or errors, never a crash or a read outside the input.
#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "postings_fixture.h"
#include "sorvane/termdict/fst_termdict/termdict.h"

using namespace sorvane;

extern "C" void fenwix_fuzz_seeds(std::vector<std::string>* out) {
  for (size_t n : {1, 3, 300}) {
    testing::PostingsFixture fx;
    std::vector<testing::TermSpec> terms;
    for (size_t i = 0; i < n; ++i)
      terms.push_back({fmt::format("t{}", 1000 + i), testing::postings(1 + i % 3, 0, 2, [](uint32_t) { return 1u; })});
    fx.write({{2, terms}});
    auto bytes = *fx.term_file(2).read_bytes();
    out->emplace_back(bytes.as_string_view());
  }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto d = TermDictionary::open(FileSlice(std::vector<uint8_t>(data, data + size)));
  if (!d) return 0;
  const uint64_t n = d->num_terms();
  for (uint64_t ord = 0; ord < n && ord < 4096; ++ord) (void)d->term_info_from_ord(ord);
  (void)d->term_info_from_ord(n);
  auto s = d->stream();
  for (int i = 0; i < 4096 && s.advance(); ++i) (void)s.value();
  return 0;
}
