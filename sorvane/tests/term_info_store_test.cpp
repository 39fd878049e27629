// The term info store and the term file: lookups at block edges against
// the infos written, the layout of a one-term block and of a field without
// terms, the trailer checks, writer limits, and damaged stores.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "postings_fixture.h"
#include "sorvane/fst/term_dictionary.h"
#include "sorvane/termdict/fst_termdict/term_info_store.h"
#include "sorvane/termdict/fst_termdict/termdict.h"

namespace sorvane {
namespace {

using Bytes = std::vector<uint8_t>;
using testing::hex;

// Contiguous infos as the serializer writes them, with irregular sizes.
std::vector<TermInfo> contiguous_infos(size_t n) {
  std::vector<TermInfo> out;
  uint64_t p = 0, q = 0;
  for (size_t i = 0; i < n; ++i) {
    const uint64_t pl = (i * 7919) % 300, ql = (i % 3 == 0) ? 0 : (i * 104729) % 5000;
    out.push_back({static_cast<uint32_t>(1 + (i * 31) % 1000), {p, p + pl}, {q, q + ql}});
    p += pl;
    q += ql;
  }
  return out;
}

Bytes store_bytes(const std::vector<TermInfo>& infos) {
  TermInfoStoreWriter w;
  for (const auto& t : infos) EXPECT_TRUE(w.write_term_info(t).has_value());
  VecWriter out;
  auto len = w.serialize(out);
  EXPECT_TRUE(len.has_value());
  EXPECT_EQ(*len, out.bytes().size());
  return out.take();
}

TEST(TermInfoStore, LookupsAtBlockEdges) {
  const auto infos = contiguous_infos(600);
  auto store = TermInfoStore::open(FileSlice(store_bytes(infos)));
  ASSERT_TRUE(store.has_value());
  EXPECT_EQ(store->num_terms(), 600u);
  for (uint64_t ord : {0, 1, 255, 256, 257, 511, 512, 599}) {
    auto t = store->get(ord);
    ASSERT_TRUE(t.has_value()) << ord;
    EXPECT_EQ(*t, infos[ord]) << ord;
  }
  for (uint64_t ord = 0; ord < 600; ++ord) ASSERT_EQ(*store->get(ord), infos[ord]) << ord;
  auto past = store->get(600);
  ASSERT_FALSE(past.has_value());
  EXPECT_EQ(past.error().kind, IoErrorKind::InvalidData);
}

TEST(TermInfoStore, OneTermBlockAndNoTerms) {
  // One term: its meta holds it whole; the bits are the two closing values
  // at the widths of its own lengths (5 -> 3 bits, 9 -> 4 bits): 0b1001101.
  const TermInfo t{3, {100, 105}, {40, 49}};
  const Bytes one = store_bytes({t});
  ASSERT_EQ(one.size(), 16u + 39 + 1);
  EXPECT_EQ(one[16 + 36], 0);  // doc-freq width
  EXPECT_EQ(one[16 + 37], 3);
  EXPECT_EQ(one[16 + 38], 4);
  EXPECT_EQ(one.back(), 0b1001101);
  EXPECT_EQ(*TermInfoStore::open(FileSlice(one))->get(0), t);
  // A block of 256 terms whose doc frequencies after the first are all 1.
  std::vector<TermInfo> ones = contiguous_infos(256);
  for (size_t i = 1; i < ones.size(); ++i) ones[i].doc_freq = 1;
  EXPECT_EQ(store_bytes(ones)[16 + 36], 1);
  // No terms: the 16-byte header alone.
  EXPECT_EQ(hex(store_bytes({})), hex(Bytes(16, 0)));
}

TEST(TermInfoStore, AWriterWidthAbove56FailsCleanly) {
  TermInfoStoreWriter w;
  ASSERT_TRUE(w.write_term_info({1, {0, 10}, {0, 0}}).has_value());
  ASSERT_TRUE(w.write_term_info({1, {uint64_t{1} << 57, (uint64_t{1} << 57) + 1}, {0, 0}}).has_value());
  VecWriter out;
  auto r = w.serialize(out);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, IoErrorKind::InvalidInput);
}

TEST(TermInfoStore, DamagedStoresAreRefused) {
  const Bytes good = store_bytes(contiguous_infos(300));
  struct Case {
    const char* what;
    size_t at;
    uint8_t value;
    uint64_t ord;
  };
  for (const Case& c : {Case{"meta length past the store", 0, 0xFF, 0}, Case{"more terms than blocks", 9, 0xFF, 0},
                        Case{"postings width 57", 16 + 37, 57, 1}, Case{"doc-freq width 60", 16 + 36, 60, 1},
                        Case{"block offset past the bits", 16 + 39 + 1, 0x7F, 257}}) {
    Bytes b = good;
    b[c.at] = c.value;
    auto store = TermInfoStore::open(FileSlice(b));
    if (store) {
      auto t = store->get(c.ord);
      EXPECT_FALSE(t.has_value()) << c.what;
    }
  }
  for (size_t len = 0; len < good.size(); ++len) {
    Bytes b(good.begin(), good.begin() + static_cast<ptrdiff_t>(len));
    auto store = TermInfoStore::open(FileSlice(b));
    if (!store) continue;
    // A prefix that still parses only loses bits at the end: lookups stay
    // inside the bytes.
    for (uint64_t ord = 0; ord < store->num_terms(); ++ord) (void)store->get(ord);
  }
  EXPECT_EQ(TermInfoStore::open(FileSlice(Bytes(15))).error().message, "failed to fill whole buffer");
}

TEST(TermDictionary, TermFileLayoutAndTrailerChecks) {
  testing::PostingsFixture fx;
  fx.write({{0, {}}, {1, {testing::TermSpec{"a", testing::postings(2, 0, 1, [](uint32_t) { return 1u; })},
                          testing::TermSpec{"b", testing::postings(1, 5, 1, [](uint32_t) { return 2u; })}}}});
  // A field with no terms: empty transducer, a 16-byte store, footer 16.
  const OwnedBytes empty = *fx.term_file(0).read_bytes();
  ASSERT_GE(empty.len(), 32u);
  const size_t n = empty.len();
  EXPECT_EQ(hex(empty.as_slice().subspan(n - 32)),
            hex(Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 16, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0}));
  EXPECT_EQ(empty, fst::empty_term_file());
  auto d = TermDictionary::open(fx.term_file(1));
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->num_terms(), 2u);
  std::vector<std::pair<std::string, TermInfo>> streamed;
  auto s = d->stream();
  while (s.advance())
    streamed.emplace_back(std::string(s.key().begin(), s.key().end()), s.value());
  EXPECT_FALSE(s.error().has_value());
  ASSERT_EQ(streamed.size(), 2u);
  EXPECT_EQ(streamed[0].first, "a");
  EXPECT_EQ(streamed[0].second.doc_freq, 2u);
  EXPECT_EQ(streamed[1].second.postings_range.start, streamed[0].second.postings_range.end);
  const uint8_t b[] = {'b'};
  auto from_b = d->range(fst::Bound::included(b), fst::Bound::unbounded());
  ASSERT_TRUE(from_b.advance());
  EXPECT_EQ(from_b.term_ord(), 1u);
  EXPECT_EQ(from_b.value(), streamed[1].second);
  EXPECT_FALSE(from_b.advance());

  const OwnedBytes file = *fx.term_file(1).read_bytes();
  auto with = [&](size_t from_end, uint8_t v) {
    Bytes b(file.as_slice().begin(), file.as_slice().end());
    b[b.size() - from_end] = v;
    return TermDictionary::open(FileSlice(b));
  };
  auto type2 = with(4, 2);
  ASSERT_FALSE(type2.has_value());
  EXPECT_EQ(type2.error().message, "Unsupported dictionary type, expected 1, found 2");
  auto version2 = with(8, 2);
  ASSERT_FALSE(version2.has_value());
  EXPECT_EQ(version2.error().message, "Unsupported fst version, expected 1, found 2");
  EXPECT_FALSE(with(12, 0xFF).has_value());  // store length past the file
  // Every proper prefix is refused.
  for (size_t len = 0; len < file.len(); ++len) {
    Bytes b(file.as_slice().begin(), file.as_slice().begin() + static_cast<ptrdiff_t>(len));
    EXPECT_FALSE(TermDictionary::open(FileSlice(b)).has_value()) << len;
  }
}

// A dictionary whose transducer is built on a helper thread is the same
// file, byte for byte, as one built key by key, on sets that stay in the
// transducer's first write buffer and sets that pass it many times; keys
// out of order fail at finish either way.
TEST(TermDictionary, BuiltInTheBackgroundMatchesKeyByKey) {
  auto keys_of = [](size_t n) {
    std::vector<std::string> out;
    for (size_t i = 0; i < n; ++i) out.push_back(fmt::format("t{:07}x{}", (i * 7) / 3, i % 11));
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
  };
  auto as_span = [](const std::string& k) {
    return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(k.data()), k.size());
  };
  for (const size_t n : {size_t{0}, size_t{1}, size_t{3}, size_t{40000}}) {
    SCOPED_TRACE(n);
    const auto keys = keys_of(n);
    const auto infos = contiguous_infos(keys.size());
    VecWriter inline_out, background_out;
    auto inline_dict = TermDictionaryBuilder::create(inline_out);
    auto background_dict = TermDictionaryBuilder::create(background_out);
    ASSERT_TRUE(inline_dict && background_dict);
    std::vector<std::span<const uint8_t>> spans;
    for (const auto& k : keys) spans.push_back(as_span(k));
    background_dict->insert_keys_in_background(spans);
    for (size_t i = 0; i < keys.size(); ++i) {
      ASSERT_TRUE(inline_dict->insert_key(spans[i]).has_value());
      ASSERT_TRUE(inline_dict->insert_term_info(infos[i]).has_value());
      ASSERT_TRUE(background_dict->insert_term_info(infos[i]).has_value());
      EXPECT_EQ(background_dict->background_key(i).data(), spans[i].data());
    }
    EXPECT_EQ(background_dict->num_terms(), keys.size());
    ASSERT_TRUE(inline_dict->finish().has_value());
    ASSERT_TRUE(background_dict->finish().has_value());
    ASSERT_EQ(background_out.bytes(), inline_out.bytes());
    auto opened = TermDictionary::open(FileSlice(background_out.take()));
    ASSERT_TRUE(opened.has_value());
    ASSERT_EQ(opened->num_terms(), keys.size());
    for (size_t i = 0; i < keys.size(); i += 997) {
      auto ord = opened->term_ord(spans[i]);
      ASSERT_TRUE(ord && *ord);
      EXPECT_EQ(**ord, i);
    }
  }
  const std::string b = "b", a = "a";
  VecWriter out;
  auto dict = TermDictionaryBuilder::create(out);
  ASSERT_TRUE(dict);
  dict->insert_keys_in_background({as_span(b), as_span(a)});
  auto finished = dict->finish();
  ASSERT_FALSE(finished.has_value());
  VecWriter inline_out;
  auto inline_dict = TermDictionaryBuilder::create(inline_out);
  ASSERT_TRUE(inline_dict && inline_dict->insert_key(as_span(b)));
  auto refused = inline_dict->insert_key(as_span(a));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(finished.error().message, refused.error().message);
  EXPECT_NE(finished.error().message.find("out-of-order key: a"), std::string::npos) << finished.error().message;
}

}  // namespace
}  // namespace sorvane
