// Building, opening and querying a batch's full-text index: what goes in,
// the batches that get no index, the errors, and the settings a table's
// properties give.
#include "fenwix/fts/fts.h"

#include <gtest/gtest.h>

#include <limits>
#include <thread>

#include <arrow/api.h>
#include <fmt/format.h>

#include "common/crc32.h"
#include "fenwix/fts/blob.h"

namespace fenwix::fts {
namespace {

std::shared_ptr<arrow::RecordBatch> batch(const std::vector<std::optional<std::string>>& body,
                                          const std::vector<std::optional<std::string>>& title) {
  arrow::StringBuilder b, t;
  arrow::Int64Builder n;
  for (std::size_t i = 0; i < body.size(); ++i) {
    (void)(body[i] ? b.Append(*body[i]) : b.AppendNull());
    (void)(title[i] ? t.Append(*title[i]) : t.AppendNull());
    (void)n.Append(static_cast<std::int64_t>(i));
  }
  auto schema = arrow::schema({arrow::field("body", arrow::utf8()), arrow::field("title", arrow::utf8()),
                               arrow::field("n", arrow::int64())});
  return arrow::RecordBatch::Make(schema, static_cast<std::int64_t>(body.size()),
                                  {b.Finish().ValueOrDie(), t.Finish().ValueOrDie(), n.Finish().ValueOrDie()});
}

FtsSettings settings(std::vector<std::string> columns, std::string tokenizer = "default") {
  FtsSettings s;
  s.enabled = true;
  s.text_columns = std::move(columns);
  s.tokenizer = std::move(tokenizer);
  return s;
}

std::vector<std::uint64_t> rows(const FtsIndex& index, std::string_view q) {
  auto hits = search_fts_blob(index, q, 10);
  EXPECT_TRUE(hits) << q << ": " << (hits ? "" : hits.error().to_string());
  std::vector<std::uint64_t> out;
  if (hits)
    for (const auto& [row, score] : *hits) out.push_back(row);
  std::sort(out.begin(), out.end());
  return out;
}

TEST(FtsIndex, EveryListedColumnAddsItsValuesAndNullsAreSkipped) {
  auto b = batch({"red fox", std::nullopt, "blue whale", std::nullopt},
                 {"the fox", "grey fox", std::nullopt, std::nullopt});
  auto blob = fts::build_fts_index(settings({"title", "missing", "n", "body"}), *b);
  ASSERT_TRUE(blob) << blob.error().to_string();
  ASSERT_TRUE(*blob);
  auto index = open_fts_index(parquet::as_span(**blob));
  ASSERT_TRUE(index) << index.error().to_string();
  EXPECT_EQ(index->reader.searcher()->num_docs(), 4u);  // a row without text is still a document
  EXPECT_EQ(rows(*index, "fox"), (std::vector<std::uint64_t>{0, 1}));
  EXPECT_EQ(rows(*index, "whale grey"), (std::vector<std::uint64_t>{1, 2}));
  EXPECT_EQ(rows(*index, "\"red fox\""), (std::vector<std::uint64_t>{0}));
  EXPECT_EQ(rows(*index, "4"), std::vector<std::uint64_t>{});  // the int column is not text
  EXPECT_EQ(rows(*index, "fox -red"), (std::vector<std::uint64_t>{1}));

  // The packed files: meta.json and segment components, nothing else.
  auto files = unpack_fts_blob(parquet::as_span(**blob));
  ASSERT_TRUE(files);
  EXPECT_EQ(files->back().name, "meta.json");
  for (const auto& f : *files) EXPECT_TRUE(is_packable_name(f.name)) << f.name;
  EXPECT_GT(files->size(), 3u);
}

// A batch past the writer's budget flushes several segments (which may be
// merged): the blob holds exactly the segments meta.json lists, and every
// row is found under its own row id.
TEST(FtsIndex, SeveralSegmentsPackAndOpen) {
  std::vector<std::optional<std::string>> body, title;
  for (int i = 0; i < 150000; ++i) {
    std::string t = fmt::format("r{}", i);
    for (int w = 0; w < 12; ++w) t += fmt::format(" w{}", (i * 7 + w * 131) % 5000);
    body.push_back(std::move(t));
    title.push_back(std::nullopt);
  }
  auto s = settings({"body"});
  s.index_budget = 15'000'000;
  auto blob = fts::build_fts_index(s, *batch(body, title));
  ASSERT_TRUE(blob && *blob) << (blob ? "no blob" : blob.error().to_string());
  auto index = open_fts_index(parquet::as_span(**blob));
  ASSERT_TRUE(index) << index.error().to_string();
  const auto searcher = index->reader.searcher();
  EXPECT_GT(searcher->segment_readers().size(), 1u);
  EXPECT_EQ(searcher->num_docs(), 150000u);
  for (std::uint64_t row : {0u, 77777u, 149999u})
    EXPECT_EQ(rows(*index, fmt::format("r{}", row)), std::vector<std::uint64_t>{row});
}

TEST(FtsIndex, BatchesWithoutTextGetNoIndex) {
  auto b = batch({"a"}, {"b"});
  auto none = fts::build_fts_index(settings({"n", "absent"}), *b);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  // No rows, but the column: an index of nothing.
  auto empty = fts::build_fts_index(settings({"body"}), *batch({}, {}));
  ASSERT_TRUE(empty && *empty);
  auto index = open_fts_index(parquet::as_span(**empty));
  ASSERT_TRUE(index);
  EXPECT_EQ(rows(*index, "a"), std::vector<std::uint64_t>{});
}

TEST(FtsIndex, Errors) {
  auto b = batch({"a"}, {"b"});
  auto unknown = fts::build_fts_index(settings({"body"}, "klingon"), *b);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind(), CoreError::Kind::Fts);
  EXPECT_EQ(unknown.error().message(), "unknown tokenizer 'klingon'");
  auto small = settings({"body"});
  small.index_budget = 1000;
  auto init = fts::build_fts_index(small, *b);
  ASSERT_FALSE(init);
  EXPECT_EQ(init.error().message().rfind("writer init: ", 0), 0u) << init.error().message();

  auto blob = fts::build_fts_index(settings({"body"}), *b);
  ASSERT_TRUE(blob && *blob);
  auto index = open_fts_index(parquet::as_span(**blob));
  ASSERT_TRUE(index);
  auto zero = search_fts_blob(*index, "a", 0);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().message().rfind("search: ", 0), 0u) << zero.error().message();

  // A damaged blob does not open; neither does one of another kind.
  const auto span = parquet::as_span(**blob);
  std::vector<std::uint8_t> bytes(span.begin(), span.end());
  bytes[bytes.size() / 2] ^= 0x5a;
  EXPECT_FALSE(open_fts_index(bytes));
  const std::vector<std::uint8_t> foreign = {'F', 'F', 'T', 'S', 1, 0, 0, 0};
  EXPECT_FALSE(open_fts_index(foreign));
}

TEST(FtsIndex, InstalledBuilderBuildsWhatOpensAndSearches) {
  install();
  install();
  auto b = batch({"alpha beta", "beta"}, {std::nullopt, std::nullopt});
  auto blob = file::build_fts_index(settings({"body"}), *b);
  ASSERT_TRUE(blob && *blob);
  auto index = open_fts_index(parquet::as_span(**blob));
  ASSERT_TRUE(index);
  auto hits = search_fts_blob(*index, "alpha", 5);
  ASSERT_TRUE(hits);
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ(hits->front().first, 0u);
}

// The parts a table search uses give search_fts_blob's answer cut at a
// score: every hit above it, in the same order, with the same scores, and
// the same rows whether they are looked up or fetched.
TEST(FtsIndex, QueryPartsGiveTheWholeAnswerAboveAScore) {
  std::vector<std::optional<std::string>> body, none;
  const char* words[] = {"ash", "oak", "elm", "fir", "yew"};
  for (int i = 0; i < 300; ++i) {
    std::string t;
    for (int w = 0; w <= i % 4; ++w) t += std::string(w ? " " : "") + words[(i * 7 + w * 3) % 5];
    body.push_back(i % 11 == 0 ? std::nullopt : std::optional<std::string>(t));
    none.push_back(std::nullopt);
  }
  auto blob = fts::build_fts_index(settings({"body"}), *batch(body, none));
  ASSERT_TRUE(blob && *blob);
  auto index = open_fts_index(parquet::as_span(**blob));
  ASSERT_TRUE(index);
  auto ids = read_fts_row_ids(*index);
  ASSERT_TRUE(ids) << ids.error().to_string();
  ASSERT_EQ(ids->size(), 1u);
  ASSERT_EQ((*ids)[0].size(), 300u);
  for (std::uint64_t d = 0; d < 300; ++d) EXPECT_EQ((*ids)[0][d], d);
  for (const char* q : {"ash", "oak elm", "ash oak elm fir", "+yew fir", "\"oak elm\"", "c++ (draft", "none"}) {
    const auto whole = search_fts_blob(*index, q, 1000).value();
    auto parsed = parse_fts_query(*index, q);
    ASSERT_TRUE(parsed) << q;
    std::vector<float> cuts{std::numeric_limits<float>::lowest()};
    for (const auto& [row, score] : whole) cuts.push_back(score);
    for (float above : cuts) {
      for (std::uint64_t limit : {1, 4, 1000}) {
        std::vector<std::pair<std::uint64_t, float>> want;
        for (const auto& hit : whole)
          if (hit.second > above && want.size() < limit) want.push_back(hit);
        for (const FtsRowIds* rows : {static_cast<const FtsRowIds*>(nullptr), static_cast<const FtsRowIds*>(&*ids)}) {
          auto got = search_fts_query(*index, **parsed, limit, above, rows);
          ASSERT_TRUE(got) << q;
          EXPECT_EQ(*got, want) << q << " above " << above << " limit " << limit;
        }
      }
    }
  }
}

// One opened index searched from several threads at once (as the table
// layer's cache shares it): every thread gets the answers a lone search
// gives, for whole queries and for their parts alike.
TEST(FtsIndex, ConcurrentSearchesOfOneIndexAgree) {
  std::vector<std::optional<std::string>> body, none;
  const char* words[] = {"ash", "oak", "elm", "fir", "yew", "birch"};
  for (int i = 0; i < 2000; ++i) {
    std::string t;
    for (int w = 0; w <= i % 5; ++w) t += std::string(w ? " " : "") + words[(i * 7 + w * 3) % 6];
    body.push_back(t);
    none.push_back(std::nullopt);
  }
  auto blob = fts::build_fts_index(settings({"body"}), *batch(body, none));
  ASSERT_TRUE(blob && *blob);
  auto index = open_fts_index(parquet::as_span(**blob));
  ASSERT_TRUE(index);
  const std::vector<std::string> queries{"ash", "oak elm", "+yew fir", "\"oak elm\"", "birch -ash", "c++ (draft"};
  std::vector<std::vector<std::pair<std::uint64_t, float>>> want;
  for (const auto& q : queries) want.push_back(search_fts_blob(*index, q, 20).value());
  std::vector<std::string> failures(4);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < failures.size(); ++t)
    threads.emplace_back([&, t] {
      const auto ids = read_fts_row_ids(*index);
      if (!ids) failures[t] = ids.error().to_string();
      for (int round = 0; round < 5 && failures[t].empty(); ++round)
        for (std::size_t i = 0; i < queries.size(); ++i) {
          auto whole = search_fts_blob(*index, queries[(i + t) % queries.size()], 20);
          auto parsed = parse_fts_query(*index, queries[(i + t) % queries.size()]);
          if (!whole || !parsed) {
            failures[t] = "search failed";
            break;
          }
          auto part = search_fts_query(*index, **parsed, 20, std::numeric_limits<float>::lowest(), &*ids);
          if (*whole != want[(i + t) % queries.size()] || !part || *part != *whole)
            failures[t] = "answer differs for " + queries[(i + t) % queries.size()];
        }
    });
  for (auto& th : threads) th.join();
  for (const auto& f : failures) EXPECT_EQ(f, "");
}

// The files of a blob built from a fixed batch, byte for byte: indexing may
// get faster, but what it writes stays as readers know it. The batch has
// mixed case, letters outside ASCII, long words and words that share
// their first eight bytes, punctuation, repeats within a row, a second
// column with nulls, and more than 2,048 terms. Only the segment id (random)
// is replaced before the files are compared.
TEST(FtsIndex, BlobFilesKeepTheirBytes) {
  const char* const shapes[] = {"w{}", "Alpha{}", "caf\u00e9{}", "\u00dcber{}x", "\u6771\u4eac{}",
                                "supercalifragilistic{}", "prefixsh{}", "prefixsharedtail{}", "{}", "x{}y{}"};
  std::uint64_t state = 42;
  auto next = [&] {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return state >> 33;
  };
  std::vector<std::optional<std::string>> body, title;
  for (int row = 0; row < 2500; ++row) {
    std::string text;
    const int words = 1 + static_cast<int>(next() % 30);
    for (int w = 0; w < words; ++w) {
      const std::uint64_t r = next();
      // Zipf-like: small numbers (so repeats) more often than large ones.
      const std::uint64_t n = (r % 7 == 0) ? r % 9000 : (r % 97);
      std::string word = fmt::format(fmt::runtime(shapes[(r >> 8) % std::size(shapes)]), n, n % 13);
      const char* const separators[] = {" ", " ", ", ", ".", "; ", " - ", "/"};
      if (!text.empty()) text += separators[(r >> 16) % std::size(separators)];
      text += word;
    }
    body.push_back(std::move(text));
    title.push_back(row % 3 == 0 ? std::nullopt : std::optional<std::string>(fmt::format("Title {} of {}", row % 50, row)));
  }
  auto blob = fts::build_fts_index(settings({"title", "body"}), *batch(body, title));
  ASSERT_TRUE(blob && *blob) << (blob ? "no blob" : blob.error().to_string());
  auto files = unpack_fts_blob(parquet::as_span(**blob));
  ASSERT_TRUE(files) << files.error().to_string();
  ASSERT_EQ(files->size(), 7u);
  const std::string id = files->front().name.substr(0, 32);
  const std::string dashed =
      fmt::format("{}-{}-{}-{}-{}", id.substr(0, 8), id.substr(8, 4), id.substr(12, 4), id.substr(16, 4), id.substr(20));
  std::string got;
  for (auto& f : *files) {
    std::string name = f.name;
    if (name.starts_with(id)) name = "SEGMENT" + name.substr(32);
    if (f.name == "meta.json") {
      std::string text(f.bytes.begin(), f.bytes.end());
      const auto at = text.find(dashed);
      ASSERT_NE(at, std::string::npos) << text;
      text.replace(at, dashed.size(), "SEGMENT");
      f.bytes.assign(text.begin(), text.end());
    }
    got += fmt::format("{} {} {:08x}\n", name, f.bytes.size(), common::crc32(f.bytes));
  }
  EXPECT_EQ(got,
            "SEGMENT.fast 145 74498336\n"
            "SEGMENT.fieldnorm 2604 f8e527a5\n"
            "SEGMENT.idx 96091 362ce77a\n"
            "SEGMENT.pos 50262 ea8ac70b\n"
            "SEGMENT.store 45158 4cd5dcc9\n"
            "SEGMENT.term 58307 990e56cb\n"
            "meta.json 689 614bae6b\n");
}

TEST(FtsSettings, FromProperties) {
  using Props = std::map<std::string, std::string, std::less<>>;
  struct Case {
    Props props;
    std::optional<std::pair<std::vector<std::string>, std::string>> want;
  };
  const Case cases[] = {
      {{}, std::nullopt},
      {{{"fenwix.fts.enabled", "TRUE"}}, std::nullopt},
      {{{"fenwix.fts.enabled", "true"}}, {{{"chunk_text"}, "default"}}},
      {{{"fenwix.fts.enabled", "true"}, {"fenwix.fts.text-columns", " title,, body "}, {"fenwix.fts.tokenizer", "en_stem"}},
       {{{"title", "body"}, "en_stem"}}},
  };
  for (const auto& c : cases) {
    auto s = fts_settings_from_properties(c.props);
    ASSERT_EQ(s.has_value(), c.want.has_value());
    if (!s) continue;
    EXPECT_EQ(s->text_columns, c.want->first);
    EXPECT_EQ(s->tokenizer, c.want->second);
    EXPECT_EQ(s->index_budget, 52428800u);
  }
}

}  // namespace
}  // namespace fenwix::fts
