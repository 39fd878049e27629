// Sorted tables: byte goldens, block thresholds, compression, key
// shortening, footers, range streams (differential against std::map) and
// corrupt input.
// g++ 12 at -O3 warns falsely on std::map<std::vector<uint8_t>, ...> compares.
#pragma GCC diagnostic ignored "-Wstringop-overread"
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include <zstd.h>

#include "sorvane/sstable/sstable.h"
#include "common/panic.h"
#include "sorvane/sstable/varint.h"

using namespace sorvane;
using namespace sorvane::sstable;

namespace {

using Bytes = std::vector<uint8_t>;
Bytes B(std::string_view s) { return {s.begin(), s.end()}; }

Bytes le(uint64_t v, int n) {
  Bytes b;
  for (int i = 0; i < n; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
  return b;
}
void append(Bytes& a, const Bytes& b) {
  for (uint8_t x : b) a.push_back(x);
}

Bytes void_table(const std::vector<Bytes>& keys) {
  VecWriter w;
  VoidSSTableWriter t(w);
  for (const auto& k : keys) EXPECT_TRUE(t.insert(k, {}));
  EXPECT_TRUE(t.finish());
  return w.take();
}

Bytes random_bytes(std::mt19937_64& rng, size_t n) {
  Bytes b(n);
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  return b;
}

template <class Codec>
std::vector<Bytes> stream_keys(const Dictionary<Codec>& d, Bound lo = {}, Bound hi = {}) {
  auto s = d.range(std::move(lo), std::move(hi));
  EXPECT_TRUE(s);
  std::vector<Bytes> out;
  while (s->advance()) out.emplace_back(s->key().begin(), s->key().end());
  EXPECT_FALSE(s->error()) << s->error()->message;
  return out;
}

VoidDictionary open_void(const Bytes& b) {
  auto d = VoidDictionary::open(FileSlice(b));
  EXPECT_TRUE(d) << (d ? "" : d.error().message);
  return std::move(*d);
}

}  // namespace

TEST(SSTable, EmptyTableGolden) {
  const Bytes t = void_table({});
  Bytes expected = le(0, 4);
  append(expected, le(0, 8));
  append(expected, le(4, 8));
  append(expected, le(0, 8));
  append(expected, le(3, 4));
  EXPECT_EQ(t, expected);
  EXPECT_EQ(t.size(), 32u);
  const auto d = open_void(t);
  EXPECT_EQ(d.num_terms(), 0u);
  EXPECT_TRUE(d.index().is_v3_empty());
  EXPECT_TRUE(stream_keys(d).empty());
}

TEST(SSTable, KeyHeaders) {
  struct Case {
    std::vector<Bytes> keys;
    Bytes block;  // payload of the one block
  } cases[] = {
      {{Bytes(16, 'k')}, [] { Bytes b = {0x01, 0x00, 0x10}; append(b, Bytes(16, 'k')); return b; }()},
      {{Bytes(15, 'k')}, [] { Bytes b = {0xF0}; append(b, Bytes(15, 'k')); return b; }()},
      {{B("abc"), B("abd")}, {0x30, 'a', 'b', 'c', 0x12, 'd'}},
      {{B("a"), Bytes(20, 'a')}, [] { Bytes b = {0x10, 'a', 0x01, 0x01, 0x13}; append(b, Bytes(19, 'a')); return b; }()},
  };
  for (const auto& c : cases) {
    const Bytes t = void_table(c.keys);
    Bytes expected = le(c.block.size() + 1, 4);
    expected.push_back(0);
    append(expected, c.block);
    ASSERT_GE(t.size(), expected.size());
    EXPECT_EQ(Bytes(t.begin(), t.begin() + static_cast<std::ptrdiff_t>(expected.size())), expected);
    EXPECT_EQ(stream_keys(open_void(t)), c.keys);
  }
}

TEST(SSTable, ShortenBlockKey) {
  struct Case {
    Bytes left, right, expected;
  } cases[] = {
      {B("abcdef"), B("abx"), B("abce")},
      {B("ab"), B("abc"), B("ab")},
      {Bytes{'a', 0xFF}, B("b"), Bytes{'a', 0xFF}},
      {Bytes{'a', 0xFF, 0x10, 0x20}, B("b"), Bytes{'a', 0xFF, 0x11}},
  };
  for (auto c : cases) {
    shorten_block_key(c.left, c.right);
    EXPECT_EQ(c.left, c.expected);
  }
}

// One key whose key section is `section` bytes long (long header: 01, 00,
// two LEB128 bytes of the length): the block closes above 4000 key bytes.
TEST(SSTable, BlockClosesAbove4000KeyBytes) {
  for (const size_t section : {4000u, 4001u}) {
    std::mt19937_64 rng(section);
    Bytes first = random_bytes(rng, section - 4);
    first[0] = 'a';
    const Bytes t = void_table({first, B("b")});
    const auto d = open_void(t);
    EXPECT_EQ(d.index().is_v3_empty(), section == 4000) << section;
    EXPECT_EQ(stream_keys(d), (std::vector<Bytes>{first, B("b")}));
    auto b1 = d.index().get_block(1);
    ASSERT_TRUE(b1);
    if (section == 4001) {
      ASSERT_TRUE(*b1);
      EXPECT_EQ((*b1)->first_ordinal, 1u);
      EXPECT_EQ(**d.index().locate_with_key(B("a")), 0u);
      EXPECT_EQ(**d.index().locate_with_key(first), 0u);
      EXPECT_EQ(**d.index().locate_with_key(B("b")), 1u);
      EXPECT_FALSE(*d.index().locate_with_key(B("c")));
    }
  }
}

TEST(SSTable, CompressionThresholdAndRule) {
  struct Case {
    size_t add;        // key length: payload = 4 + add
    bool compressible;
    uint8_t flag;
  } cases[] = {{2044, true, 0}, {2045, true, 1}, {2045, false, 0}, {2996, false, 0}};
  for (const auto& c : cases) {
    std::mt19937_64 rng(c.add);
    const Bytes key = c.compressible ? Bytes(c.add, 'a') : random_bytes(rng, c.add);
    const Bytes t = void_table({key});
    const uint64_t len = t[0] | t[1] << 8 | t[2] << 16 | uint64_t{t[3]} << 24;
    EXPECT_EQ(t[4], c.flag) << c.add;
    if (c.flag == 0) {
      EXPECT_EQ(len, c.add + 4 + 1) << c.add;
    } else {
      EXPECT_LT(len, c.add + 4 + 1) << c.add;
    }
    EXPECT_EQ(stream_keys(open_void(t)), std::vector<Bytes>{key});
  }
  // A range table of 3000 incompressible payload bytes: raw, value part first.
  std::mt19937_64 rng(3000);
  const Bytes key = random_bytes(rng, 2993);  // 4 header + 2993 + 3 value bytes
  VecWriter w;
  RangeSSTableWriter t(w);
  ASSERT_TRUE(t.insert(key, {5, 10}));
  ASSERT_TRUE(t.finish());
  const Bytes& b = w.bytes();
  EXPECT_EQ(Bytes(b.begin(), b.begin() + 8), (Bytes{0xB9, 0x0B, 0, 0, 0, 2, 5, 5}));  // 3001, flag 0, m=2, 5, +5
  auto d = RangeDictionary::open(FileSlice(b));
  ASSERT_TRUE(d);
  auto s = d->stream();
  ASSERT_TRUE(s->advance());
  EXPECT_EQ(s->value(), (ByteRange{5, 10}));
}

TEST(SSTable, FlushBlockOfNothingWritesNothing) {
  VecWriter w;
  VoidSSTableWriter t(w);
  auto r = t.flush_block();
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  ASSERT_TRUE(t.finish());
  EXPECT_EQ(w.bytes().size(), 32u);
}

TEST(SSTable, FooterErrors) {
  Bytes t = void_table({B("a"), B("b")});
  struct Case {
    const char* name;
    Bytes bytes;
    IoErrorKind kind;
    std::string message;
  } cases[] = {
      {"version 4", [&] { Bytes b = t; b[b.size() - 4] = 4; return b; }(), IoErrorKind::Other,
       "Unsupported sstable version, expected one of [2, 3], found 4"},
      {"19 bytes", Bytes(t.end() - 19, t.end()), IoErrorKind::UnexpectedEof, "failed to fill whole buffer"},
      {"index offset past the footer", [&] { Bytes b = t; b[b.size() - 20] = 0xFF; return b; }(),
       IoErrorKind::InvalidData, "SSTable corruption"},
      {"store offset past the section", [&] { Bytes b = t; b[b.size() - 21] = 0x7F; return b; }(),
       IoErrorKind::InvalidData, "SSTable corruption"},
  };
  for (const auto& c : cases) {
    auto d = VoidDictionary::open(FileSlice(c.bytes));
    ASSERT_FALSE(d) << c.name;
    EXPECT_EQ(d.error().kind, c.kind) << c.name;
    EXPECT_EQ(d.error().message, c.message) << c.name;
  }
}

TEST(SSTable, ExcludedLowerBoundOrdinal) {
  std::vector<Bytes> keys;
  for (int i = 0; i < 3000; ++i) keys.push_back(B("key" + std::to_string(100000 + i)));
  const auto d = open_void(void_table(keys));
  ASSERT_FALSE(d.index().is_v3_empty());
  for (const int at : {0, 1, 700, 1500, 2998}) {
    auto s = d.range(Bound::excluded(keys[at]), {});
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->advance());
    EXPECT_EQ(Bytes(s->key().begin(), s->key().end()), keys[at + 1]);
    EXPECT_EQ(s->term_ord(), static_cast<uint64_t>(at + 1));
  }
  // Past every key: empty without reading.
  auto s = d.range(Bound::included(B("zzz")), {});
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->advance());
  EXPECT_FALSE(s->error());
}

TEST(SSTable, DifferentialAgainstStdMap) {
  std::mt19937_64 rng(99);
  for (int round = 0; round < 25; ++round) {
    std::map<Bytes, ByteRange> m;
    const size_t n = round < 3 ? round : 1 + rng() % 6000;
    while (m.size() < n) {
      Bytes k(1 + rng() % 30);
      for (auto& x : k) x = static_cast<uint8_t>(rng() % 4 == 0 ? rng() : 'a' + rng() % 3);
      m[k] = {};
    }
    VecWriter w;
    RangeSSTableWriter t(w);
    uint64_t off = rng() % 1000;
    std::vector<Bytes> keys;
    for (auto& [k, v] : m) {
      const uint64_t len = rng() % 70;
      v = {off, off + len};
      off += len;
      keys.push_back(k);
      ASSERT_TRUE(t.insert(k, v));
    }
    ASSERT_TRUE(t.finish());
    auto d = RangeDictionary::open(FileSlice(w.bytes()));
    ASSERT_TRUE(d);
    ASSERT_EQ(d->num_terms(), m.size());
    for (int q = 0; q < 40; ++q) {
      auto bound = [&]() {
        Bytes k = keys.empty() || rng() % 3 == 0 ? Bytes(1 + rng() % 5, 'b') : keys[rng() % keys.size()];
        switch (rng() % 3) {
          case 0: return Bound::unbounded();
          case 1: return Bound::included(k);
          default: return Bound::excluded(k);
        }
      };
      const Bound lo = bound(), hi = bound();
      const std::optional<uint64_t> limit = rng() % 2 ? std::optional<uint64_t>(rng() % 400) : std::nullopt;
      auto s = d->range(lo, hi, limit);
      ASSERT_TRUE(s) << s.error().message << " round " << round << " q " << q << " n " << n;
      uint64_t ord = 0;
      size_t got = 0;
      auto it = m.begin();
      for (; it != m.end(); ++it, ++ord) {
        if (lo.not_reached_by(it->first)) continue;
        if (hi.exceeded_by(it->first)) break;
        if (limit && got == *limit) break;  // callers cap the count
        ASSERT_TRUE(s->advance()) << round << "/" << q;
        ASSERT_EQ(Bytes(s->key().begin(), s->key().end()), it->first);
        ASSERT_EQ(s->value(), it->second);
        ASSERT_EQ(s->term_ord(), ord);
        ++got;
      }
      if (!limit) {
        ASSERT_FALSE(s->advance());
      }
      ASSERT_FALSE(s->error());
    }
  }
}

namespace {

// A table of one zstd block whose frame is `frame`, then the end marker,
// the empty index and the footer.
Bytes table_with_frame(const Bytes& frame, uint64_t num_terms) {
  Bytes t = le(frame.size() + 1, 4);
  t.push_back(1);
  append(t, frame);
  append(t, le(0, 4));
  const uint64_t index_offset = t.size();
  append(t, le(0, 8));
  append(t, le(index_offset, 8));
  append(t, le(num_terms, 8));
  append(t, le(3, 4));
  return t;
}

Bytes frame_without_size(const Bytes& payload) {
  ZSTD_CCtx* c = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(c, ZSTD_c_contentSizeFlag, 0);
  ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, 3);
  Bytes out(ZSTD_compressBound(payload.size()));
  ZSTD_outBuffer o{out.data(), out.size(), 0};
  ZSTD_inBuffer i{payload.data(), payload.size(), 0};
  // Streaming compression leaves the content size out of the header.
  while (ZSTD_compressStream2(c, &o, &i, ZSTD_e_end) != 0) {
  }
  ZSTD_freeCCtx(c);
  out.resize(o.pos);
  return out;
}

Bytes one_key_payload(size_t len) {
  Bytes p = {0x01, 0x00};
  std::vector<uint8_t> tmp;
  leb128_append(len, tmp);
  append(p, tmp);
  append(p, Bytes(len, 'q'));
  return p;
}

}  // namespace

TEST(SSTable, ZstdFrameSizes) {
  for (const size_t len : {size_t{5000}, size_t{1048576 - 8}, size_t{1048576 + 100}}) {
    const Bytes frame = frame_without_size(one_key_payload(len));
    ASSERT_EQ(ZSTD_getFrameContentSize(frame.data(), frame.size()), ZSTD_CONTENTSIZE_UNKNOWN);
    auto d = VoidDictionary::open(FileSlice(table_with_frame(frame, 1)));
    ASSERT_TRUE(d);
    auto s = d->stream();
    ASSERT_TRUE(s);
    const bool fits = one_key_payload(len).size() <= 1048576;
    EXPECT_EQ(s->advance(), fits) << len;
    if (fits) {
      EXPECT_EQ(s->key().size(), len);
    } else {
      ASSERT_TRUE(s->error());
      EXPECT_EQ(s->error()->kind, IoErrorKind::Other);
    }
  }
  // A frame header that claims 2^60 bytes is refused before any allocation.
  Bytes huge = le(0xFD2FB528, 4);
  huge.push_back(0xE0);  // single segment, 8-byte content size
  append(huge, le(uint64_t{1} << 60, 8));
  append(huge, {0x19, 0x00, 0x00, 'a', 'b', 'c'});  // last raw block of 3 bytes
  ASSERT_EQ(ZSTD_getFrameContentSize(huge.data(), huge.size()), uint64_t{1} << 60);
  auto d = VoidDictionary::open(FileSlice(table_with_frame(huge, 1)));
  ASSERT_TRUE(d);
  auto s = d->stream();
  EXPECT_FALSE(s->advance());
  ASSERT_TRUE(s->error());
  EXPECT_EQ(s->error()->message, "SSTable corruption");
}

TEST(SSTable, TruncatedAndCorruptTables) {
  std::vector<Bytes> keys;
  for (int i = 0; i < 2500; ++i) keys.push_back(B("term" + std::to_string(i * 37)));
  std::sort(keys.begin(), keys.end());
  VecWriter w;
  RangeSSTableWriter t(w);
  uint64_t off = 0;
  for (const auto& k : keys) {
    ASSERT_TRUE(t.insert(k, {off, off + 3}));
    off += 3;
  }
  ASSERT_TRUE(t.finish());
  const Bytes good = w.take();
  auto exercise = [](const Bytes& b) {
    auto d = RangeDictionary::open(FileSlice(b));
    if (!d) return;
    for (int q = 0; q < 2; ++q) {
      auto s = q == 0 ? d->stream() : d->range(Bound::included(B("term5")), Bound::excluded(B("term8")), 50);
      if (!s) continue;
      size_t n = 0;
      while (s->advance()) ASSERT_LT(++n, 100000u);
    }
  };
  // Every proper prefix of a smaller table of three blocks.
  {
    VecWriter small;
    RangeSSTableWriter st(small);
    for (size_t i = 0; i < 300; ++i) {
      Bytes k = keys[i];
      k.resize(k.size() + 30, 0);  // keeps the order: no key holds a 0 byte
      ASSERT_TRUE(st.insert(k, {i, i + 1}));
    }
    ASSERT_TRUE(st.finish());
    const Bytes& b = small.bytes();
    ASSERT_FALSE(RangeDictionary::open(FileSlice(b))->index().is_v3_empty());
    for (size_t len = 0; len < b.size(); ++len) exercise(Bytes(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(len)));
  }
  std::mt19937 rng(5);
  for (int i = 0; i < 3000; ++i) {
    Bytes b = good;
    b[rng() % b.size()] ^= static_cast<uint8_t>(1 + rng() % 255);
    exercise(b);
  }
  // A truncated block reads as an error, not as the end of the data.
  Bytes cut = good;
  const uint32_t first_len = cut[0] | cut[1] << 8;
  cut[0] = static_cast<uint8_t>(first_len + 1);
  cut[1] = static_cast<uint8_t>((first_len + 1) >> 8);
  auto d = RangeDictionary::open(FileSlice(cut));
  ASSERT_TRUE(d);
  auto s = d->stream();
  while (s->advance()) {
  }
  EXPECT_TRUE(s->error());
}

TEST(SSTable, ContractViolationsStopTheWriter) {
  auto message = [](auto&& f) {
    try {
      f();
    } catch (const common::Panic& p) {
      return std::string(p.what());
    }
    return std::string("no panic");
  };
  EXPECT_NE(message([] {
              VecWriter w;
              VoidSSTableWriter t(w);
              (void)t.insert(B("ab"), {});
              (void)t.insert(B("aa"), {});
            }).find("Keys should be increasing. ([97, 98] > [97, 97])"),
            std::string::npos);
  EXPECT_NE(message([] {
              VecWriter w;
              RangeSSTableWriter t(w);
              (void)t.insert(B("a"), {0, 5});
              (void)t.insert(B("b"), {6, 9});
            }).find("contiguous"),
            std::string::npos);
  // Across blocks: the previous block's last key must sort before the key.
  EXPECT_NE(message([] {
              VecWriter w;
              VoidSSTableWriter t(w);
              (void)t.insert(Bytes(4010, 'm'), {});
              (void)t.insert(B("a"), {});
            }).find("assertion failed: left key sorts before right key"),
            std::string::npos);
}
