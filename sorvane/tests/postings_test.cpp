// The postings block codec and the postings serializer: the 4-lane packers
// against each other and a hand-made layout, posting lists at the block
// boundaries of every record option with their exact skip bytes, positions
// across blocks, block maxima, and damaged postings.
#include <gtest/gtest.h>

#include <random>

#include "postings_fixture.h"
#include "sorvane/postings/block_segment_postings.h"
#include "sorvane/postings/compression.h"
#include "sorvane/postings/positions.h"
#include "sorvane/postings/segment_postings.h"

namespace sorvane {
namespace {

using testing::hex;
using testing::Posting;
using testing::PostingsFixture;
using testing::postings;
using testing::read_all;
using testing::TermSpec;

using Bytes = std::vector<uint8_t>;

TEST(BlockCodec, SimdAndScalarGiveTheSameBytesForEveryWidth) {
  std::mt19937 rng(33);
  for (uint8_t w = 0; w <= 32; ++w) {
    for (int round = 0; round < 20; ++round) {
      Block v;
      const uint32_t mask = w == 32 ? 0xFFFFFFFFu : (uint32_t{1} << w) - 1;
      for (auto& x : v) x = static_cast<uint32_t>(rng()) & mask;
      if (w > 0) v[rng() % 128] = mask;  // the width is reached
      Bytes scalar(16 * w + 16, 0xAA), simd(16 * w + 16, 0xAA);
      bitpack::pack(v.data(), w, scalar.data(), bitpack::Impl::Scalar);
      bitpack::pack(v.data(), w, simd.data(), bitpack::Impl::Sse2);
      ASSERT_EQ(scalar, simd) << "width " << int(w);
      // Exactly 16 * w bytes written.
      EXPECT_EQ(scalar[16 * w], 0xAA);
      Block a, b;
      bitpack::unpack(scalar.data(), w, a.data(), bitpack::Impl::Scalar);
      bitpack::unpack(scalar.data(), w, b.data(), bitpack::Impl::Sse2);
      ASSERT_EQ(a, v) << "width " << int(w);
      ASSERT_EQ(b, v) << "width " << int(w);
    }
  }
}

TEST(BlockCodec, FourLaneLayout) {
  // Lane k holds values k, k + 4, ...: with odd values 1 and even ones 0,
  // lanes 1 and 3 are all ones.
  Block alternating;
  for (size_t i = 0; i < 128; ++i) alternating[i] = i % 2;
  Bytes out(16);
  bitpack::pack(alternating.data(), 1, out.data());
  EXPECT_EQ(hex(out), "00 00 00 00 FF FF FF FF 00 00 00 00 FF FF FF FF");
  // At width 32, word j of lane k is value 4j + k: the values in order.
  Block counting;
  for (size_t i = 0; i < 128; ++i) counting[i] = static_cast<uint32_t>(i * 0x01010101u);
  Bytes full(512);
  bitpack::pack(counting.data(), 32, full.data());
  for (size_t i = 0; i < 128; ++i) EXPECT_EQ(load_u32_le(full.data() + 4 * i), counting[i]);
  // Width 3: value 4i + k at bit 3i of lane k; field 10 straddles words 0
  // and 1 (bits 30..32).
  Block one{};
  one[4 * 10 + 2] = 5;  // lane 2, field 10
  Bytes w3(48);
  bitpack::pack(one.data(), 3, w3.data());
  EXPECT_EQ(load_u32_le(w3.data() + 8), 5u << 30);   // word 0 of lane 2: bits 30, 31 = 01
  EXPECT_EQ(load_u32_le(w3.data() + 24), 1u);        // word 1 of lane 2: bit 32 = 1
}

TEST(BlockCodec, StrictDeltasFromNoneAndFromAPreviousBlock) {
  BlockEncoder enc;
  BlockDecoder dec;
  Block docs;
  for (uint32_t i = 0; i < 128; ++i) docs[i] = i;  // starts at doc 0, consecutive
  EXPECT_EQ(enc.compress_block_strictly_sorted(docs.data(), 0), 0);
  EXPECT_TRUE(enc.output().empty());
  dec.uncompress_block_sorted(enc.output().data(), 0, 0, true);
  EXPECT_EQ(dec.output, docs);
  for (uint32_t i = 0; i < 128; ++i) docs[i] = 1000 + 3 * i;
  const uint8_t w = enc.compress_block_strictly_sorted(docs.data(), 990);
  EXPECT_EQ(w, num_bits_u32(1000 - 990 - 1));
  dec.uncompress_block_sorted(enc.output().data(), 990, w, true);
  EXPECT_EQ(dec.output, docs);
}

struct Boundary {
  uint32_t doc_freq;
  uint32_t first, step;
  bool tf_one;
};

TEST(Postings, BoundariesOfEveryRecordOption) {
  const Boundary cases[] = {
      {1, 0, 1, true},   {1, 77, 1, false},   {127, 0, 1, true}, {127, 5, 3, false},
      {128, 0, 1, true}, {128, 5, 1000, false}, {300, 0, 1, true}, {300, 9, 7, false},
  };
  for (const Boundary& c : cases) {
    auto tf = [&](uint32_t i) { return c.tf_one ? 1u : 1 + (i * 7) % 13; };
    const auto docs = postings(c.doc_freq, c.first, c.step, tf);
    PostingsFixture fx;
    std::vector<testing::FieldSpec> fields;
    for (Field f : {0u, 1u, 2u}) fields.push_back({f, {TermSpec{"t", docs}}});
    fx.write(fields);
    for (Field f : {0u, 1u, 2u}) {
      const InvertedIndexReader r = fx.reader(f);
      auto info = r.terms().get(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("t"), 1));
      ASSERT_TRUE(info.has_value() && info->has_value());
      EXPECT_EQ((*info)->doc_freq, c.doc_freq);
      auto p = r.postings_for_term_info(**info, IndexRecordOption::Position);
      ASSERT_TRUE(p.has_value()) << p.error().message;
      auto got = read_all(std::move(*p), f == 2);
      ASSERT_EQ(got.size(), docs.size());
      for (size_t i = 0; i < docs.size(); ++i) {
        EXPECT_EQ(got[i].doc, docs[i].doc) << f << " " << i;
        EXPECT_EQ(got[i].tf, f == 0 ? 1u : docs[i].tf) << f << " " << i;
        if (f == 2) {
          EXPECT_EQ(got[i].deltas, docs[i].deltas) << i;
        }
      }
      // One skip entry per full block.
      auto b = r.block_postings_for_term_info(**info, IndexRecordOption::Basic);
      ASSERT_TRUE(b.has_value());
      uint32_t blocks = 0;
      while (b->skip_reader().block_info().bitpacked) {
        ++blocks;
        b->advance();
      }
      EXPECT_EQ(blocks, c.doc_freq / 128);
      EXPECT_EQ(b->block_len(), c.doc_freq % 128);
    }
  }
}

TEST(Postings, ExactBytesOfConsecutiveDocumentsWithTermFrequencyOne) {
  // 128 documents from 0: strict deltas and tf - 1 all 0, so both widths
  // are 0 and the postings are the skip length and one skip entry.
  PostingsFixture fx;
  const auto docs128 = postings(128, 0, 1, [](uint32_t) { return 1u; });
  const auto docs300 = postings(300, 0, 1, [](uint32_t) { return 1u; });
  fx.write({{0, {TermSpec{"a", docs128}, TermSpec{"b", docs300}}},
            {1, {TermSpec{"a", docs128}}},
            {2, {TermSpec{"a", docs128}}}});
  const std::string a128 = "7F 00 00 00 40";
  std::string want0 = "85 " + a128 + " 8A " + a128 + " FF 00 00 00 40";
  for (int i = 0; i < 44; ++i) want0 += " 81";  // the tail: docs 256..299, deltas 1
  EXPECT_EQ(hex(fx.postings_data(0).as_slice()), want0);
  EXPECT_EQ(hex(fx.postings_data(1).as_slice()), "88 " + a128 + " 00 00 00");
  // The position entry carries the tf sum (128) before the block maximum.
  EXPECT_EQ(hex(fx.postings_data(2).as_slice()), "8C " + a128 + " 00 80 00 00 00 00 00");
  // One position per document, delta 1: one full block of width 1.
  std::string pos = "81 01";
  for (int i = 0; i < 4; ++i) pos += " FF FF FF FF";
  EXPECT_EQ(hex(fx.positions_data(2).as_slice()), pos);
}

TEST(Postings, TermWithoutFrequenciesInAFrequencyField) {
  for (uint32_t n : {5u, 128u, 300u}) {
    PostingsFixture fx;
    const auto docs = postings(n, 3, 2, [](uint32_t i) { return 2 + i % 3; });
    fx.write({{1, {TermSpec{"x", docs, false}}}});
    const InvertedIndexReader r = fx.reader(1);
    const TermInfo info = *r.terms().term_info_from_ord(0);
    if (n >= 128) {
      // 5-byte entries: VInt(5 x blocks) first.
      EXPECT_EQ(fx.postings_data(1)[0], 0x80 | (5 * (n / 128)));
    }
    auto p = r.postings_for_term_info(info, IndexRecordOption::Freq);
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->block_postings().freq_reading_option(),
              n >= 128 ? FreqReadingOption::NoFreq : FreqReadingOption::ReadFreq);
    auto got = read_all(std::move(*p), false);
    ASSERT_EQ(got.size(), n);
    for (size_t i = 0; i < n; ++i) {
      EXPECT_EQ(got[i].doc, docs[i].doc);
      EXPECT_EQ(got[i].tf, 1u);
    }
  }
}

TEST(Postings, SeekAcrossBlocksAndAliveDocFreq) {
  PostingsFixture fx;
  const auto docs = postings(300, 10, 5, [](uint32_t i) { return 1 + i % 4; });
  fx.write({{1, {TermSpec{"s", docs}}}});
  const InvertedIndexReader r = fx.reader(1);
  const TermInfo info = *r.terms().term_info_from_ord(0);
  auto p = *r.postings_for_term_info(info, IndexRecordOption::Freq);
  struct Step {
    uint32_t target, want;
  };
  for (Step s : {Step{0, 10}, Step{11, 15}, Step{15, 15}, Step{700, 700}, Step{701, 705}, Step{1290, 1290},
                 Step{1400, 1400}, Step{1401, 1405}, Step{1506, TERMINATED}, Step{0xFFFFFFFFu, TERMINATED}}) {
    EXPECT_EQ(p.seek(s.target), s.want) << s.target;
    if (s.want != TERMINATED) {
      EXPECT_EQ(p.term_freq(), 1 + (s.want - 10) / 5 % 4);
    }
  }
  BitSet alive = BitSet::with_max_value(2000);
  for (uint32_t d = 0; d < 2000; d += 2) alive.insert(d);
  auto q = *r.postings_for_term_info(info, IndexRecordOption::Freq);
  EXPECT_EQ(q.alive_doc_freq(AliveBitSet::from_bitset(alive)), 150u);  // docs 10, 20, ...
  EXPECT_EQ(q.doc(), 10u);  // not moved
}

// Positions read only for some documents, after seeks and advances
// across blocks, are each document's own: every document's first delta
// names it, so reading from a neighbour's place shows.
TEST(Positions, OfDocumentsReachedBySeekAndAdvance) {
  auto docs = postings(400, 3, 2, [](uint32_t i) { return 1 + i % 5; });
  for (size_t i = 0; i < docs.size(); ++i) docs[i].deltas[0] = static_cast<uint32_t>(i) + 1;
  PostingsFixture fx;
  fx.write({{2, {TermSpec{"p", docs}}}});
  const InvertedIndexReader r = fx.reader(2);
  const TermInfo info = *r.terms().term_info_from_ord(0);
  auto p = *r.postings_for_term_info(info, IndexRecordOption::Position);
  auto want = [&](size_t i, uint32_t offset) {
    std::vector<uint32_t> out;
    uint32_t running = offset;
    for (uint32_t d : docs[i].deltas) out.push_back(running += d);
    return out;
  };
  std::vector<uint32_t> got;
  // Slots 0, 1, then 5 (skipping 2-4), the last of block 0, into block 1
  // by seek, the tail by advance.
  const std::vector<size_t> visit = {0, 1, 5, 127, 128, 200, 201, 255, 256, 260, 399};
  for (size_t i : visit) {
    if (p.doc() < docs[i].doc) {
      if (i == 201 || i == 256) {
        while (p.doc() < docs[i].doc) p.advance();
      } else {
        p.seek(docs[i].doc);
      }
    }
    ASSERT_EQ(p.doc(), docs[i].doc);
    p.positions_with_offset(7, got);
    EXPECT_EQ(got, want(i, 7)) << i;
    p.positions(got);  // twice on one document
    EXPECT_EQ(got, want(i, 0)) << i;
  }
}

TEST(Positions, ReadForwardSkipAndRewind) {
  // 130 positions: one full block, then a tail of two VInts.
  std::vector<uint32_t> deltas(130);
  for (uint32_t i = 0; i < 130; ++i) deltas[i] = (i * 37) % 100;
  Bytes buf;
  {
    VecWriter out;
    PositionSerializer ser(out);
    ser.write_positions_delta(std::span(deltas).first(60));
    ser.write_positions_delta(std::span(deltas).subspan(60));
    ASSERT_TRUE(ser.close_term().has_value());
    buf = out.take();
  }
  const uint8_t w = num_bits_u32(99);
  ASSERT_EQ(buf.size(), 1 + 1 + 16 * w + 2);
  EXPECT_EQ(buf[0], 0x81);
  EXPECT_EQ(buf[1], w);
  EXPECT_EQ(buf[2 + 16 * w], 0x80 | deltas[128]);
  EXPECT_EQ(buf[3 + 16 * w], 0x80 | deltas[129]);
  auto reader = PositionReader::open(OwnedBytes(buf));
  ASSERT_TRUE(reader.has_value());
  std::vector<uint32_t> all(130);
  reader->read(0, all);
  EXPECT_EQ(all, deltas);
  std::vector<uint32_t> two(2);
  reader->read(128, two);  // skips block 0: the tail
  EXPECT_EQ(two, (std::vector<uint32_t>{deltas[128], deltas[129]}));
  std::vector<uint32_t> three(3);
  reader->read(5, three);  // below the anchor: rewinds
  EXPECT_EQ(three, (std::vector<uint32_t>{deltas[5], deltas[6], deltas[7]}));
  reader->read(126, three);  // across the block boundary
  EXPECT_EQ(three, (std::vector<uint32_t>{deltas[126], deltas[127], deltas[128]}));
}

// Field norms of `n` documents: code 50 (a long field) unless set.
FieldNormReader norms(uint32_t n, std::vector<std::pair<uint32_t, uint8_t>> set) {
  Bytes codes(n, 50);
  for (auto [d, c] : set) codes[d] = c;
  return FieldNormReader::from_bytes(OwnedBytes(codes));
}

TEST(Postings, BlockMaxima) {
  // Average length 1 (128 tokens over 128 documents): (code 0, tf 1) and
  // (code 1, tf 4) score exactly alike, so the later one is kept.
  auto block = [](uint32_t tf_a, uint32_t tf_b) {
    return postings(128, 0, 1, [=](uint32_t i) { return i == 10 ? tf_a : i == 20 ? tf_b : 1u; });
  };
  struct Case {
    std::vector<Posting> docs;
    std::optional<FieldNormReader> reader;
    uint8_t id, tf;
  };
  const Case cases[] = {
      {block(1, 4), norms(128, {{10, 0}, {20, 1}}), 1, 4},
      {block(4, 1), norms(128, {{10, 1}, {20, 0}}), 0, 1},
      {block(300, 1), norms(128, {}), 50, 255},
      {block(300, 1), std::nullopt, 0, 0},
  };
  for (const Case& c : cases) {
    PostingsFixture fx;
    fx.write({{1, {TermSpec{"m", c.docs}}, c.reader, 128}});
    const OwnedBytes data = fx.postings_data(1);
    EXPECT_EQ(data[7], c.id);
    EXPECT_EQ(data[8], c.tf);
    const InvertedIndexReader r = fx.reader(1);
    auto b = r.block_postings_for_term_info(*r.terms().term_info_from_ord(0), IndexRecordOption::Freq);
    ASSERT_TRUE(b.has_value());
    EXPECT_EQ(b->skip_reader().block_info().block_wand_term_freq, c.tf == 255 ? 0xFFFFFFFFu : c.tf);
    const Bm25Weight bm25 = Bm25Weight::for_one_term(128, 128, 1.0f);
    EXPECT_EQ(b->block_max_score(norms(128, {}), bm25),
              bm25.score(c.id, c.tf == 255 ? 0xFFFFFFFFu : c.tf));
  }
  // The tail: the weight's maximum until loaded... it is loaded at open, so
  // the block's own maximum over its documents.
  PostingsFixture fx;
  fx.write({{1, {TermSpec{"m", postings(3, 0, 1, [](uint32_t i) { return i + 1; })}}, std::nullopt, 3}});
  const InvertedIndexReader r = fx.reader(1);
  auto b = *r.block_postings_for_term_info(*r.terms().term_info_from_ord(0), IndexRecordOption::Freq);
  const Bm25Weight bm25 = Bm25Weight::for_one_term(3, 3, 1.0f);
  const FieldNormReader n = norms(3, {{0, 0}, {1, 0}, {2, 0}});
  EXPECT_EQ(b.block_max_score(n, bm25), bm25.score(0, 3));
}

TEST(Bm25, NoTokensGiveFiniteScores) {
  const Bm25Weight w = Bm25Weight::for_one_term(1, 10, 0.0f);
  EXPECT_TRUE(std::isfinite(w.max_score()));
  EXPECT_EQ(w.cache(), Bm25Weight::for_one_term(1, 10, 1.0f).cache());
}

TEST(Postings, DamagedPostingsAreRefused) {
  PostingsFixture fx;
  fx.write({{2, {TermSpec{"d", postings(300, 4, 3, [](uint32_t i) { return 1 + i % 5; })}}}});
  const OwnedBytes good = fx.postings_data(2);
  auto open = [](const Bytes& b) {
    return BlockSegmentPostings::open(300, OwnedBytes(b), IndexRecordOption::Position,
                                      IndexRecordOption::Position);
  };
  ASSERT_TRUE(open(Bytes(good.as_slice().begin(), good.as_slice().end())).has_value());
  struct Damage {
    size_t at;
    uint8_t value;
    const char* what;
  };
  for (Damage d : {Damage{5, 0x40 | 33, "doc width 33"}, Damage{6, 40, "tf width 40"},
                   Damage{0, 0x85, "skip entries cut short"}}) {
    Bytes b(good.as_slice().begin(), good.as_slice().end());
    b[d.at] = d.value;
    auto r = open(b);
    ASSERT_FALSE(r.has_value()) << d.what;
    EXPECT_EQ(r.error().kind, IoErrorKind::InvalidData) << d.what;
  }
  EXPECT_FALSE(open(Bytes{0xFF, 1, 2}).has_value());  // skip data past the range
  // Every proper prefix: an error, never a read past the bytes. (A prefix
  // that ends right after the tail's doc ids reads as a tail without
  // frequencies, which is a valid layout.)
  size_t accepted = 0;
  for (size_t len = 0; len < good.len(); ++len) {
    Bytes b(good.as_slice().begin(), good.as_slice().begin() + static_cast<ptrdiff_t>(len));
    auto r = open(b);
    if (!r) continue;
    ++accepted;
    SegmentPostings p(std::move(*r), std::nullopt);
    while (p.doc() != TERMINATED) p.advance();
  }
  EXPECT_LE(accepted, 1u);
  const OwnedBytes pos = fx.positions_data(2);
  for (size_t len = 0; len < pos.len(); ++len) {
    Bytes b(pos.as_slice().begin(), pos.as_slice().begin() + static_cast<ptrdiff_t>(len));
    auto r = PositionReader::open(OwnedBytes(b));
    if (r) {  // a prefix ending between tail VInts is a shorter stream
      std::vector<uint32_t> out(600);
      r->read(0, out);
    }
  }
}

}  // namespace
}  // namespace sorvane
