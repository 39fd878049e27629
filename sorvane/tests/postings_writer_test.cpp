#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "common/log.h"
#include "sorvane/postings/postings_writer.h"

namespace sorvane {
namespace {

// What a serializer would receive: per term, its documents with
// frequencies and absolute positions.
struct Posting {
  uint32_t doc;
  uint32_t tf;
  std::vector<uint32_t> positions;
  bool operator==(const Posting&) const = default;
};
struct CapturedTerm {
  std::vector<uint8_t> key;
  uint32_t doc_freq;
  bool has_freq;
  std::vector<Posting> postings;
};
class CaptureSink final : public FieldPostingsSink {
 public:
  Result<void> new_term(std::span<const uint8_t> key, uint32_t df, bool has_freq) override {
    terms.push_back({{key.begin(), key.end()}, df, has_freq, {}});
    return {};
  }
  void write_doc(uint32_t doc, uint32_t tf, std::span<const uint32_t> deltas) override {
    Posting p{doc, tf, {}};
    uint32_t pos = 0;
    for (uint32_t d : deltas) p.positions.push_back(pos += d);
    terms.back().postings.push_back(p);
  }
  Result<void> close_term() override { return {}; }
  std::vector<CapturedTerm> terms;
};

Term text_term(Field f, std::string_view text) { return term_from_text(f, text); }

template <class R>
R record_of(const IndexingContext& ctx, const Term& term) {
  std::optional<R> out;
  ctx.term_index.for_each_addr(ctx.term_arena, [&](std::span<const uint8_t> key, uint32_t addr) {
    if (std::equal(key.begin(), key.end(), term.serialized().begin(), term.serialized().end()))
      out = ctx.term_arena.read_pod<R>(addr);
  });
  EXPECT_TRUE(out.has_value());
  return out.value_or(R{});
}

template <class R>
std::vector<uint8_t> stream_of(const IndexingContext& ctx, const R& rec) {
  std::vector<uint8_t> out;
  rec.stack.read_to_end(ctx.postings_arena, out);
  return out;
}

FieldEntry text_field(RecordOption opt) {
  TextFieldIndexing ix;
  ix.record = opt;
  return FieldEntry{"body", FieldType::text(TextOptions{ix, false, {}, false})};
}

TEST(Recorders, Streams) {
  IndexingContext ctx(1024);
  const Term t = text_term(0, "x");
  {
    auto w = postings_writer_for_field(text_field(RecordOption::Freq));
    for (uint32_t doc : {3u, 3u, 7u}) ASSERT_TRUE(w->subscribe(doc, 0, t, ctx));
    auto rec = record_of<FreqRecorder>(ctx, t);
    EXPECT_EQ(stream_of(ctx, rec), (std::vector<uint8_t>{0x83, 0x82, 0x84}));
    EXPECT_EQ(rec.current_tf, 1u);
    EXPECT_EQ(rec.term_doc_freq_, 2u);
    EXPECT_EQ(w->total_num_tokens(), 3u);
  }
  IndexingContext ctx2(1024);
  {
    auto w = postings_writer_for_field(text_field(RecordOption::Position));
    for (auto [doc, pos] : {std::pair{0u, 0u}, {0u, 5u}, {4u, 2u}}) ASSERT_TRUE(w->subscribe(doc, pos, t, ctx2));
    auto rec = record_of<PositionRecorder>(ctx2, t);
    EXPECT_EQ(stream_of(ctx2, rec), (std::vector<uint8_t>{0x80, 0x81, 0x86, 0x80, 0x84, 0x83}));
    EXPECT_EQ(rec.term_doc_freq_, 2u);
  }
  IndexingContext ctx3(1024);
  {
    auto w = postings_writer_for_field(text_field(RecordOption::Basic));
    // Repeats within a document are recorded once.
    for (uint32_t doc : {0u, 0u, 1u, 1u, 2u, 3u, 4u, 5u, 6u, 7u}) ASSERT_TRUE(w->subscribe(doc, 0, t, ctx3));
    auto rec = record_of<BasicRecorder>(ctx3, t);
    EXPECT_EQ(stream_of(ctx3, rec), (std::vector<uint8_t>{0x80, 0x81, 0x81, 0x81, 0x81, 0x81, 0x81, 0x81}));
    // The first block holds 8 bytes; the ninth opens a 16-byte block.
    EXPECT_EQ(rec.stack.num_blocks, 3u);
    EXPECT_EQ(rec.stack.remaining_cap, 0u);
    ASSERT_TRUE(w->subscribe(8, 0, t, ctx3));
    rec = record_of<BasicRecorder>(ctx3, t);
    EXPECT_EQ(rec.stack.num_blocks, 4u);
    EXPECT_EQ(rec.stack.remaining_cap, 15u);
    EXPECT_EQ(ctx3.postings_arena.read_pod<uint32_t>(rec.stack.head + 8), rec.stack.tail - 1);
    EXPECT_EQ(stream_of(ctx3, rec).size(), 9u);
  }
}

// Runs the tokens of several values of one field through index_text and
// returns the positions each token text was recorded at.
struct TextRun {
  IndexingContext ctx{1024};
  std::unique_ptr<PostingsWriter> w = postings_writer_for_field(text_field(RecordOption::Position));
  IndexingPosition pos;
  Term buf = [] {
    Term t;
    t.set_field_and_type(0, Type::Str);
    return t;
  }();

  void value(std::vector<Token> tokens) {
    PreTokenizedStream s(PreTokenizedString{"", std::move(tokens)});
    ASSERT_TRUE(w->index_text(0, s, buf, ctx, pos));
    EXPECT_EQ(buf.len(), Term::kHeaderLen);
  }
  std::map<std::string, std::vector<uint32_t>> positions() {
    std::vector<TermEntry> entries;
    ctx.term_index.for_each_addr(ctx.term_arena, [&](std::span<const uint8_t> key, uint32_t addr) {
      entries.push_back({0, 0, key.subspan(Term::kHeaderLen), addr});
    });
    CaptureSink sink;
    EXPECT_TRUE(w->serialize(entries, {}, nullptr, ctx, sink));
    std::map<std::string, std::vector<uint32_t>> out;
    for (auto& t : sink.terms) out[std::string(t.key.begin(), t.key.end())] = t.postings.at(0).positions;
    return out;
  }
};

Token tok(std::string text, uint64_t position, uint64_t length = 1) {
  return Token{0, 0, position, std::move(text), length};
}

TEST(IndexText, PositionsAcrossValues) {
  {
    TextRun r;
    r.value({tok("a", 0), tok("b", 1)});
    r.value({tok("c", 0)});
    EXPECT_EQ(r.positions(), (std::map<std::string, std::vector<uint32_t>>{{"a", {0}}, {"b", {1}}, {"c", {3}}}));
    EXPECT_EQ(r.pos.num_tokens, 3u);
    EXPECT_EQ(r.pos.end_position, 5u);  // c covers 3, then the gap
  }
  {
    TextRun r;
    r.value({tok("long", 0, 3)});
    r.value({tok("next", 0)});
    EXPECT_EQ(r.positions()["next"], (std::vector<uint32_t>{4}));
  }
  {
    TextRun r;
    r.value({});  // no tokens: still a gap of one
    EXPECT_EQ(r.pos.end_position, 1u);
    r.value({tok("x", 0)});
    EXPECT_EQ(r.positions()["x"], (std::vector<uint32_t>{1}));
  }
  for (uint32_t n : {30u, 600u}) {
    // More tokens than the indexer looks ahead, and than it takes in one
    // run, terms recurring within and across those windows: each occurrence
    // keeps its own position, in order.
    TextRun r;
    std::vector<Token> tokens;
    std::map<std::string, std::vector<uint32_t>> want;
    for (uint32_t i = 0; i < n; ++i) {
      const std::string t(1, static_cast<char>('a' + i * i % 7));
      tokens.push_back(tok(t, i));
      want[t].push_back(i);
    }
    r.value(std::move(tokens));
    r.value({tok("a", 0)});
    want["a"].push_back(n + 1);
    EXPECT_EQ(r.positions(), want) << n;
    EXPECT_EQ(r.pos.num_tokens, n + 1) << n;
  }
}

TEST(IndexText, OverLongTokensAreDroppedWithOneWarning) {
  common::log::CaptureSink logs;
  TextRun r;
  r.value({tok(std::string(kMaxTokenLen, 'a'), 0), tok(std::string(kMaxTokenLen + 1, 'b'), 1),
           tok("c", 2)});
  EXPECT_EQ(r.pos.num_tokens, 2u);
  auto p = r.positions();
  EXPECT_EQ(p.size(), 2u);
  EXPECT_EQ(p[std::string(kMaxTokenLen, 'a')], (std::vector<uint32_t>{0}));
  EXPECT_EQ(p["c"], (std::vector<uint32_t>{2}));
  size_t warnings = 0;
  for (const auto& e : logs.events()) {
    if (e.level == common::log::Level::Warn) {
      ++warnings;
      EXPECT_EQ(e.target, "sorvane::postings::postings_writer");
      EXPECT_EQ(e.message, "A token exceeding MAX_TOKEN_LEN (65531>65530) was dropped.");
    }
  }
  EXPECT_EQ(warnings, 1u);
}

TEST(Serialize, ReplaysEveryKindAndRemapsDocuments) {
  // doc -> positions of one term
  const std::vector<std::pair<uint32_t, std::vector<uint32_t>>> occurrences = {
      {0, {0, 5}}, {1, {2}}, {2, {1, 3, 4}}};
  const auto mapping = DocIdMapping::invert({2, 0, 1});  // new -> old
  for (auto opt : {RecordOption::Basic, RecordOption::Freq, RecordOption::Position}) {
    for (bool remap : {false, true}) {
      IndexingContext ctx(1024);
      auto w = postings_writer_for_field(text_field(opt));
      const Term t = text_term(0, "x");
      for (auto& [doc, ps] : occurrences)
        for (uint32_t p : ps) ASSERT_TRUE(w->subscribe(doc, p, t, ctx));
      std::vector<TermEntry> entries;
      ctx.term_index.for_each_addr(ctx.term_arena, [&](std::span<const uint8_t> key, uint32_t addr) {
        entries.push_back({0, 0, key.subspan(Term::kHeaderLen), addr});
      });
      CaptureSink sink;
      ASSERT_TRUE(w->serialize(entries, {}, remap ? &mapping : nullptr, ctx, sink));
      ASSERT_EQ(sink.terms.size(), 1u);
      const auto& got = sink.terms[0];
      EXPECT_EQ(got.key, (std::vector<uint8_t>{'x'}));
      EXPECT_EQ(got.has_freq, opt != RecordOption::Basic);
      EXPECT_EQ(got.doc_freq, opt == RecordOption::Basic ? 0u : 3u);
      std::vector<Posting> want;
      for (uint32_t new_doc = 0; new_doc < 3; ++new_doc) {
        const uint32_t old = remap ? mapping.get_old_doc_id(new_doc) : new_doc;
        const auto& ps = occurrences[old].second;
        want.push_back({new_doc, opt == RecordOption::Basic ? 0u : static_cast<uint32_t>(ps.size()),
                        opt == RecordOption::Position ? ps : std::vector<uint32_t>{}});
      }
      EXPECT_EQ(got.postings, want) << record_option_name(opt) << " remap " << remap;
    }
  }
}

TEST(Serialize, DamagedStreamIsAnError) {
  IndexingContext ctx(1024);
  auto w = postings_writer_for_field(text_field(RecordOption::Basic));
  const Term t = text_term(0, "x");
  ASSERT_TRUE(w->subscribe(0, 0, t, ctx));
  uint32_t addr = 0;
  ctx.term_index.for_each_addr(ctx.term_arena, [&](auto, uint32_t a) { addr = a; });
  auto rec = ctx.term_arena.read_pod<BasicRecorder>(addr);
  // Six bytes without a stop bit.
  stacker::ArenaBlockList bad;
  const uint8_t cont[6] = {1, 1, 1, 1, 1, 1};
  ASSERT_TRUE(bad.extend_from_slice(ctx.postings_arena, cont));
  rec.stack = bad;
  ctx.term_arena.write_pod(addr, rec);
  std::vector<TermEntry> entries{{0, 0, {}, addr}};
  CaptureSink sink;
  auto r = w->serialize(entries, {}, nullptr, ctx, sink);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().to_string().find("Corrupted data. Invalid VInt 32"), std::string::npos)
      << r.error().to_string();
}

TEST(IndexText, AFullArenaIsAnErrorNotAnAbort) {
  // Two pages per arena: distinct long tokens fill the term arena.
  IndexingContext ctx(1024, 2);
  auto w = postings_writer_for_field(text_field(RecordOption::Position));
  Term buf;
  buf.set_field_and_type(0, Type::Str);
  IndexingPosition pos;
  std::vector<Token> tokens;
  for (int i = 0; i < 40; ++i) tokens.push_back(tok(std::string(60'000, static_cast<char>('a' + i % 26)) + std::to_string(i), static_cast<uint64_t>(i)));
  PreTokenizedStream s(PreTokenizedString{"", std::move(tokens)});
  auto r = w->index_text(0, s, buf, ctx, pos);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "assertion failed: page_id < 4096");
  EXPECT_EQ(buf.len(), Term::kHeaderLen);  // cut back even on failure
  EXPECT_LT(pos.num_tokens, 40u);
}

}  // namespace
}  // namespace sorvane
