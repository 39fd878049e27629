#include <stdlib.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <zstd.h>

#include "common/log.h"
#include "fenwix/query/text/bm25.h"
#include "fenwix/store/local_store.h"

namespace fenwix::query::text {
namespace {

std::vector<std::string_view> views(const std::vector<std::string>& v) {
  return {v.begin(), v.end()};
}

void put_u64(std::vector<std::uint8_t>& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

std::vector<std::uint8_t> compress(const std::vector<std::uint8_t>& payload) {
  std::vector<std::uint8_t> out(ZSTD_compressBound(payload.size()));
  out.resize(ZSTD_compress(out.data(), out.size(), payload.data(), payload.size(), 3));
  return out;
}

// A payload of one entry whose term is `term_len` bytes of 'a'.
std::vector<std::uint8_t> one_entry_payload(std::size_t term_len) {
  std::vector<std::uint8_t> p;
  put_u64(p, 7);
  put_u64(p, 9);
  put_u64(p, 1);
  put_u64(p, term_len);
  p.insert(p.end(), term_len, 'a');
  put_u64(p, 3);
  return p;
}

TEST(Bm25Stats, AccumulatesDocumentsTokensAndDistinctTerms) {
  Bm25Stats s;
  const std::vector<std::string> texts = {"the cat", "the dog"};
  accumulate_bm25_stats(s, views(texts));
  EXPECT_EQ(s.num_docs, 2u);
  EXPECT_EQ(s.total_tokens, 4u);
  EXPECT_EQ(s.df.size(), 3u);
  EXPECT_EQ(s.doc_freq("the"), 2u);
  EXPECT_EQ(s.doc_freq("cat"), 1u);
  EXPECT_EQ(s.doc_freq("dog"), 1u);

  const std::vector<std::string> more = {"cat cat", ""};
  accumulate_bm25_stats(s, views(more));
  EXPECT_EQ(s.num_docs, 4u);            // the empty text counts as a document
  EXPECT_EQ(s.total_tokens, 6u);        // "cat cat" adds two tokens
  EXPECT_EQ(s.doc_freq("cat"), 2u);     // but one document
}

TEST(Bm25Stats, VocabularyIsCappedToTheMostFrequentTerms) {
  Bm25Stats s;
  // 50,001 distinct terms; the first 50,000 occur in two texts, the last in one.
  std::string common_text, rare_text;
  for (int i = 0; i < 50000; ++i) common_text += "t" + std::to_string(i) + " ";
  rare_text = common_text + "rareterm";
  const std::vector<std::string> texts = {common_text, rare_text};
  accumulate_bm25_stats(s, views(texts));
  EXPECT_EQ(s.df.size(), kBm25MaxTerms);
  EXPECT_EQ(s.doc_freq("rareterm"), 0u);
  EXPECT_EQ(s.doc_freq("t49999"), 2u);
  EXPECT_EQ(s.num_docs, 2u);
  EXPECT_EQ(s.total_tokens, 100001u);
}

TEST(Bm25Stats, BlobRoundTripAndLayout) {
  Bm25Stats s;
  const std::vector<std::string> texts = {"alpha beta", "beta gamma \u00e9t\u00e9"};
  accumulate_bm25_stats(s, views(texts));
  auto blob = encode_bm25_stats(s);
  ASSERT_TRUE(blob.has_value());
  auto back = decode_bm25_stats(*blob);
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  EXPECT_EQ(*back, s);

  // The payload is the documented layout, entries in term order.
  std::vector<std::uint8_t> payload(ZSTD_getFrameContentSize(blob->data(), blob->size()));
  ASSERT_EQ(ZSTD_decompress(payload.data(), payload.size(), blob->data(), blob->size()),
            payload.size());
  std::vector<std::uint8_t> expect;
  put_u64(expect, 2);
  put_u64(expect, 5);
  put_u64(expect, 4);
  for (auto [t, f] : std::vector<std::pair<std::string, int>>{
           {"alpha", 1}, {"beta", 2}, {"gamma", 1}, {"\u00e9t\u00e9", 1}}) {
    put_u64(expect, t.size());
    expect.insert(expect.end(), t.begin(), t.end());
    put_u64(expect, f);
  }
  EXPECT_EQ(payload, expect);
}

TEST(Bm25Stats, DecoderLimitsAndDamage) {
  // Exactly 16 MiB of input (a real frame padded with a skippable frame) is
  // accepted; one byte more is refused before decompression.
  auto frame = compress(one_entry_payload(3));
  std::vector<std::uint8_t> big = frame;
  const std::size_t pad = kBm25MaxCompressed - frame.size() - 8;
  put_u64(big, 0);
  big[frame.size() + 0] = 0x50;
  big[frame.size() + 1] = 0x2A;
  big[frame.size() + 2] = 0x4D;
  big[frame.size() + 3] = 0x18;
  for (int i = 0; i < 4; ++i) big[frame.size() + 4 + i] = static_cast<std::uint8_t>(pad >> (8 * i));
  big.resize(kBm25MaxCompressed, 0);
  auto ok = decode_bm25_stats(big);
  ASSERT_TRUE(ok.has_value()) << ok.error().to_string();
  EXPECT_EQ(ok->doc_freq("aaa"), 3u);
  big.push_back(0);
  auto too_big = decode_bm25_stats(big);
  ASSERT_FALSE(too_big.has_value());
  EXPECT_EQ(too_big.error().to_string(),
            "invalid argument: BM25 stats blob exceeds compressed size limit of 16777216 bytes");

  // A payload of exactly 64 MiB is accepted, one byte more is refused.
  auto exact = one_entry_payload(kBm25MaxPayload - 40);
  ASSERT_EQ(exact.size(), kBm25MaxPayload);
  auto got = decode_bm25_stats(compress(exact));
  ASSERT_TRUE(got.has_value()) << got.error().to_string();
  EXPECT_EQ(got->num_docs, 7u);
  exact.push_back(0);
  auto over = decode_bm25_stats(compress(exact));
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().to_string(),
            "invalid argument: BM25 stats payload exceeds decompressed size limit of 67108864 bytes");

  struct Bad {
    std::string name;
    std::vector<std::uint8_t> blob;
    CoreError::Kind kind;
  };
  auto short_payload = std::vector<std::uint8_t>(23, 0);
  auto promises_more = one_entry_payload(3);
  promises_more[16] = 2;  // n = 2, one entry follows
  auto cut_term = one_entry_payload(3);
  cut_term.resize(24 + 8 + 2);
  auto bad_utf8 = one_entry_payload(2);
  bad_utf8[32] = 0xff;
  auto truncated_frame = compress(one_entry_payload(100));
  truncated_frame.resize(truncated_frame.size() / 2);
  std::vector<std::uint8_t> huge_count;
  put_u64(huge_count, 1);
  put_u64(huge_count, 1);
  put_u64(huge_count, ~std::uint64_t{0});  // claims 2^64 - 1 entries: no huge reservation
  const std::vector<Bad> bad = {
      {"23-byte payload", compress(short_payload), CoreError::Kind::Serialization},
      {"n promises more entries", compress(promises_more), CoreError::Kind::Serialization},
      {"term runs past the end", compress(cut_term), CoreError::Kind::Serialization},
      {"term not UTF-8", compress(bad_utf8), CoreError::Kind::Serialization},
      {"huge entry count", compress(huge_count), CoreError::Kind::Serialization},
      {"not zstd", std::vector<std::uint8_t>(40, 7), CoreError::Kind::Io},
      {"truncated frame", truncated_frame, CoreError::Kind::Io},
      {"empty input", {}, CoreError::Kind::Serialization},
  };
  for (const auto& b : bad) {
    auto r = decode_bm25_stats(b.blob);
    ASSERT_FALSE(r.has_value()) << b.name;
    EXPECT_EQ(r.error().kind(), b.kind) << b.name << ": " << r.error().to_string();
  }

  // A repeated term keeps the later frequency; trailing bytes are ignored.
  std::vector<std::uint8_t> rep;
  put_u64(rep, 2);
  put_u64(rep, 2);
  put_u64(rep, 2);
  for (int f : {4, 9}) {
    put_u64(rep, 2);
    rep.push_back('a');
    rep.push_back('b');
    put_u64(rep, static_cast<std::uint64_t>(f));
  }
  rep.push_back(0x55);
  auto r = decode_bm25_stats(compress(rep));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->doc_freq("ab"), 9u);
}

TEST(Bm25Score, GoldenValuesAndQueryDuplicates) {
  const Bm25Stats empty;
  EXPECT_FLOAT_EQ(empty.idf("anything"), std::log(2.0f));
  const std::vector<std::string> cat = {"cat"};
  // avgdl 1, norm 3, (2.2 / 4) x ln 2.
  EXPECT_FLOAT_EQ(bm25_score_text(empty, cat, "cat sat mat"), 0.3812310f);
  const std::vector<std::string> cat_cat = {"cat", "cat"};
  Bm25Stats s;
  const std::vector<std::string> texts = {"the cat sat", "a dog", "cat and dog and cat"};
  accumulate_bm25_stats(s, views(texts));
  for (const char* text : {"cat sat mat", "the cat, the cat", "Cat!"}) {
    EXPECT_EQ(bm25_score_text(s, cat_cat, text), 2.0f * bm25_score_text(s, cat, text)) << text;
  }
  EXPECT_EQ(bm25_score_text(s, {}, "cat"), 0.0f);
  EXPECT_EQ(bm25_score_text(s, cat, ""), 0.0f);
  EXPECT_EQ(bm25_score_text(s, cat, "dog only"), 0.0f);
  // With statistics: N 3, df(cat) 2, avgdl 9/3 ("a" is dropped).
  const float idf = std::log((3.0f - 2.0f + 0.5f) / (2.0f + 0.5f) + 1.0f);
  EXPECT_FLOAT_EQ(s.idf("cat"), idf);
  const float norm = ((2.0f * 0.75f) / (9.0f / 3.0f) + 0.25f) * 1.2f;
  EXPECT_FLOAT_EQ(bm25_score_text(s, cat, "cat cat"), (2.0f * 2.2f) / (norm + 2.0f) * idf);
}

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "fenwix-bm25-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

TEST(Bm25Load, FallsBackToEmptyStatisticsWithOneLogLine) {
  TempDir dir;
  store::LocalStore st(dir.path());
  common::log::CaptureSink sink;
  EXPECT_EQ(load_bm25_stats(st, kBm25StatsKey), Bm25Stats{});
  EXPECT_TRUE(sink.contains(common::log::Level::Debug,
                            "fenwix: BM25 stats size unavailable at 'metadata/fenwix_bm25_stats.bin'"));

  ASSERT_TRUE(st.put(kBm25StatsKey, store::Bytes::from_vector(compress(std::vector<std::uint8_t>(23)))));
  sink.clear();
  EXPECT_EQ(load_bm25_stats(st, kBm25StatsKey), Bm25Stats{});
  EXPECT_TRUE(sink.contains(common::log::Level::Warn, "fenwix: invalid BM25 stats at '"));
  EXPECT_TRUE(sink.contains(common::log::Level::Warn, "; using empty corpus IDF"));

  std::vector<std::uint8_t> huge(kBm25MaxCompressed + 1, 0);
  ASSERT_TRUE(st.put(kBm25StatsKey, store::Bytes::from_vector(std::move(huge))));
  sink.clear();
  EXPECT_EQ(load_bm25_stats(st, kBm25StatsKey), Bm25Stats{});
  EXPECT_TRUE(sink.contains(common::log::Level::Warn, "exceed the compressed size limit"));

  Bm25Stats s;
  const std::vector<std::string> texts = {"hello world"};
  accumulate_bm25_stats(s, views(texts));
  ASSERT_TRUE(st.put(kBm25StatsKey, store::Bytes::from_vector(*encode_bm25_stats(s))));
  EXPECT_EQ(load_bm25_stats(st, kBm25StatsKey), s);
}

}  // namespace
}  // namespace fenwix::query::text
