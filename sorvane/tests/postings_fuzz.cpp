// Fuzz target for the postings readers: any bytes as one term's postings
// (of each record option, at a doc_freq taken from the input) and as its
// positions, walked to the end with seeks, frequencies and positions. Every
// input must give values or errors, never a crash or a read outside it.
#include <cstdint>
#include <string>
#include <vector>

#include "postings_fixture.h"
#include "sorvane/postings/segment_postings.h"

using namespace sorvane;

extern "C" void fenwix_fuzz_seeds(std::vector<std::string>* out) {
  for (uint32_t n : {3u, 128u, 300u}) {
    testing::PostingsFixture fx;
    fx.write({{2, {testing::TermSpec{"t", testing::postings(n, 1, 3, [](uint32_t i) { return 1 + i % 4; })}}}});
    // Seed layout: u16 doc_freq, u32 postings length, postings, positions.
    std::string seed;
    seed.push_back(static_cast<char>(n & 0xFF));
    seed.push_back(static_cast<char>(n >> 8));
    const OwnedBytes p = fx.postings_data(2), q = fx.positions_data(2);
    for (int i = 0; i < 4; ++i) seed.push_back(static_cast<char>(p.len() >> (8 * i)));
    seed += p.as_string_view();
    seed += q.as_string_view();
    out->push_back(seed);
  }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 6) return 0;
  const uint32_t doc_freq = uint32_t{data[0]} | uint32_t{data[1]} << 8;
  const size_t plen = std::min<size_t>(size - 6, load_u32_le(data + 2));
  const OwnedBytes postings(std::vector<uint8_t>(data + 6, data + 6 + plen));
  const OwnedBytes positions(std::vector<uint8_t>(data + 6 + plen, data + size));
  for (auto option : {IndexRecordOption::Basic, IndexRecordOption::Freq, IndexRecordOption::Position}) {
    auto b = BlockSegmentPostings::open(doc_freq, postings, option, IndexRecordOption::Position);
    if (!b) continue;
    std::optional<PositionReader> pr;
    if (option == IndexRecordOption::Position)
      if (auto r = PositionReader::open(positions)) pr = std::move(*r);
    SegmentPostings sp(std::move(*b), std::move(pr));
    std::vector<uint32_t> pos;
    const FieldNormReader norms = FieldNormReader::from_bytes(OwnedBytes(std::vector<uint8_t>(7, 3)));
    const Bm25Weight bm25 = Bm25Weight::for_one_term(1, 10, 2.0f);
    uint32_t target = 0;
    for (int steps = 0; steps < 100000 && sp.doc() != TERMINATED; ++steps) {
      (void)sp.term_freq();
      if (steps % 7 == 0) {
        sp.positions(pos);
        (void)sp.block_postings().block_max_score(norms, bm25);
      }
      target = sp.doc() + 1 + (steps % 3) * 50;
      if (steps % 5 == 0) sp.seek(target); else sp.advance();
    }
  }
  if (auto r = PositionReader::open(positions)) {
    std::vector<uint32_t> out(200);
    r->read(0, out);
    r->read(130, out);
    r->read(3, out);
  }
  return 0;
}
