// A segment written by SegmentWriter, read back by the segment reader,
// against an in-memory model of what was added: every term's documents,
// frequencies and positions, the field norms, the fast-field columns and
// the stored documents, with and without a sort field.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "sorvane/index/index.h"
#include "sorvane/index/segment_reader.h"
#include "sorvane/indexer/segment_writer.h"
#include "sorvane/schema/document/de.h"
#include "sorvane/store/store_reader.h"
#include "schema_fixture.h"

namespace sorvane {
namespace {

// (field, dictionary key) -> doc -> positions (empty without positions).
using Model = std::map<std::pair<Field, std::string>, std::map<uint32_t, std::vector<uint32_t>>>;

enum F : Field { kBody, kTitle, kTags, kNum, kNeg, kReal, kFlag, kWhen, kCat, kBlob, kJson, kIp };

Schema every_type() {
  SchemaBuilder b;
  const auto text = text_field;
  NumericOptions num;
  num.indexed = num.fast = num.stored = num.fieldnorms = true;
  DateOptions date;
  date.indexed = date.fast = true;
  JsonObjectOptions json;
  json.indexing = TextFieldIndexing{RecordOption::Position, true, "default"};
  json.fast = FastFieldTextOptions::flag(true);
  json.stored = true;
  EXPECT_TRUE(b.add_field({"body", text(RecordOption::Position, true)}));
  EXPECT_TRUE(b.add_field({"title", text(RecordOption::Freq, false)}));
  EXPECT_TRUE(b.add_field({"tags", text(RecordOption::Basic, false)}));
  EXPECT_TRUE(b.add_field({"num", FieldType::u64(num)}));
  EXPECT_TRUE(b.add_field({"neg", FieldType::i64(num)}));
  EXPECT_TRUE(b.add_field({"real", FieldType::f64(num)}));
  EXPECT_TRUE(b.add_field({"flag", FieldType::boolean(num)}));
  EXPECT_TRUE(b.add_field({"when", FieldType::date(date)}));
  EXPECT_TRUE(b.add_field({"cat", FieldType::facet({})}));
  EXPECT_TRUE(b.add_field({"blob", FieldType::bytes(BytesOptions{true, false, true, false})}));
  EXPECT_TRUE(b.add_field({"json", FieldType::json_object(json)}));
  EXPECT_TRUE(b.add_field({"ip", FieldType::ip_addr(IpAddrOptions{true, false, true, false})}));
  return std::move(b).build();
}

std::string be64(uint64_t v) {
  std::string s;
  for (int shift = 56; shift >= 0; shift -= 8) s.push_back(static_cast<char>(v >> shift));
  return s;
}

struct Corpus {
  std::vector<Document> docs;
  Model model;
  std::vector<uint32_t> body_tokens;  // per document
  std::vector<uint64_t> nums;
};

// Seeded documents over a small vocabulary, so common words pass the
// 128-document block size.
Corpus make_corpus(uint32_t n) {
  static const std::vector<std::string> words = {"alpha", "beta", "gamma", "delta", "eps", "zeta", "eta"};
  std::mt19937 rng(7);
  Corpus c;
  for (uint32_t d = 0; d < n; ++d) {
    Document doc;
    // body: two values; positions continue after a gap of one.
    uint32_t pos = 0;
    uint32_t tokens = 0;
    for (int v = 0; v < 2; ++v) {
      const int len = static_cast<int>(rng() % 5);  // may be empty
      std::string text;
      for (int t = 0; t < len; ++t) {
        const std::string& w = words[rng() % words.size()];
        // Every other word capitalised: the analyzer lower-cases it.
        if (t) text.push_back(' ');
        text.push_back(t % 2 ? w[0] : static_cast<char>(std::toupper(w[0])));
        text.append(w, 1);
        c.model[{kBody, w}][d].push_back(pos + static_cast<uint32_t>(t));
      }
      pos += static_cast<uint32_t>(len) + 1;
      tokens += static_cast<uint32_t>(len);
      doc.add_field_value(kBody, OwnedValue::str(text));
    }
    c.body_tokens.push_back(tokens);
    const std::string& tw = words[rng() % 3];
    std::string title = tw;
    title.push_back(' ');
    title.append(tw);
    doc.add_field_value(kTitle, OwnedValue::str(title));
    c.model[{kTitle, tw}][d] = {0, 0};  // two occurrences (tf checked below)
    doc.add_field_value(kTags, OwnedValue::str(words[d % 2]));
    c.model[{kTags, words[d % 2]}][d];
    const uint64_t num = rng() % 1000;
    c.nums.push_back(num);
    doc.add_field_value(kNum, OwnedValue::u64(num));
    c.model[{kNum, be64(num)}][d];
    doc.add_field_value(kNeg, OwnedValue::i64(-static_cast<int64_t>(d % 3)));
    c.model[{kNeg, be64(i64_to_u64(-static_cast<int64_t>(d % 3)))}][d];
    doc.add_field_value(kReal, OwnedValue::f64(d % 2 ? -0.5 : 0.5));
    c.model[{kReal, be64(f64_to_u64(d % 2 ? -0.5 : 0.5))}][d];
    doc.add_field_value(kFlag, OwnedValue::boolean(d % 5 == 0));
    c.model[{kFlag, be64(d % 5 == 0)}][d];
    doc.add_field_value(kWhen, OwnedValue::date(DateTime{static_cast<int64_t>(d) * 1'500'000'000}));
    c.model[{kWhen, be64(i64_to_u64(truncate_to_seconds(static_cast<int64_t>(d) * 1'500'000'000)))}][d];
    doc.add_field_value(kCat, OwnedValue::facet(Facet::from_text(d % 2 ? "/a/b" : "/a").value()));
    for (std::string k : {std::string(), std::string("a")}) c.model[{kCat, k}][d];
    if (d % 2) c.model[{kCat, std::string("a\0b", 3)}][d];
    doc.add_field_value(kBlob, OwnedValue::bytes({static_cast<uint8_t>(d % 4)}));
    c.model[{kBlob, std::string(1, static_cast<char>(d % 4))}][d];
    doc.add_field_value(kJson, OwnedValue::object_of({{"k", OwnedValue::str("Beta beta")}, {"n", OwnedValue::u64(d % 2)}}));
    std::string jk("k\0s", 3);
    jk.append("beta");
    c.model[{kJson, jk}][d] = {0, 1};
    std::string jn("n\0u", 3);
    jn.append(be64(d % 2));
    c.model[{kJson, jn}][d];
    doc.add_field_value(kIp, OwnedValue::ip_addr(ipv4_mapped(10, 0, 0, static_cast<uint8_t>(d % 3))));
    std::string ip(16, '\0');
    ip[10] = ip[11] = '\xFF';
    ip[12] = 10;
    ip[15] = static_cast<char>(d % 3);
    c.model[{kIp, ip}][d];
    c.docs.push_back(std::move(doc));
  }
  return c;
}

// What the segment's inverted index holds, in the same shape as the model.
Model read_postings(const SegmentReader& reader, const Schema& schema) {
  Model got;
  for (Field f = 0; f < schema.num_fields(); ++f) {
    auto inv = reader.inverted_index(f);
    EXPECT_TRUE(inv) << f;
    auto stream = (*inv)->terms().stream();
    while (stream.advance()) {
      const std::string key(reinterpret_cast<const char*>(stream.key().data()), stream.key().size());
      auto postings = (*inv)->postings_for_term_info(stream.value(), RecordOption::Position);
      EXPECT_TRUE(postings);
      auto& docs = got[{f, key}];
      for (uint32_t d = postings->doc(); d != TERMINATED; d = postings->advance()) {
        std::vector<uint32_t> positions;
        postings->positions(positions);
        if (f == kTitle) positions.assign(postings->term_freq(), 0);  // freq only
        // JSON leaves other than text are written without frequencies, so
        // they have no positions to compare.
        if (f == kJson && key.size() > 2 && key[key.find('\0') + 1] != 's') positions.clear();
        docs[d] = positions;
      }
    }
    EXPECT_FALSE(stream.error()) << f;
  }
  return got;
}

void check_segment(const Segment& written, const Corpus& c, const std::vector<uint32_t>& new_to_old) {
  const uint32_t n = static_cast<uint32_t>(c.docs.size());
  Segment segment = Segment(written).with_max_doc(n);
  auto reader = SegmentReader::open(segment);
  ASSERT_TRUE(reader) << reader.error().to_string();
  std::vector<uint32_t> old_to_new(n);
  for (uint32_t i = 0; i < n; ++i) old_to_new[new_to_old[i]] = i;
  Model want;
  for (const auto& [key, docs] : c.model) {
    for (const auto& [d, positions] : docs) want[key][old_to_new[d]] = positions;
  }
  const Model got = read_postings(*reader, segment.schema());
  // Reported term by term: the whole maps are too large to print.
  EXPECT_EQ(got.size(), want.size());
  for (const auto& [key, docs] : want) {
    auto it = got.find(key);
    if (it == got.end()) {
      ADD_FAILURE() << "missing term of field " << key.first << ": " << testing::PrintToString(key.second);
      continue;
    }
    EXPECT_EQ(it->second, docs) << "field " << key.first << " term " << testing::PrintToString(key.second);
  }
  // Norms: body token counts; one value for num; none for facets.
  auto body = reader->get_fieldnorms_reader(kBody).value();
  auto num = reader->get_fieldnorms_reader(kNum).value();
  for (uint32_t i = 0; i < n; ++i) {
    EXPECT_EQ(body.fieldnorm_id(i), fieldnorm_to_id(c.body_tokens[new_to_old[i]])) << i;
    EXPECT_EQ(num.fieldnorm(i), 1u);
  }
  EXPECT_FALSE(reader->get_fieldnorms_reader(kCat));
  // Fast fields: num in the segment's order.
  auto column = reader->fast_fields().fast_field_column_for_key("num", columnar::ColumnType::U64).value().value();
  auto opened = column.open().value();
  const auto& values = std::get<columnar::Column<uint64_t>>(opened.column).values;
  for (uint32_t i = 0; i < n; ++i) EXPECT_EQ(values->get_val(i), c.nums[new_to_old[i]]);
  // Stored documents: the stored fields' values, in the segment's order.
  auto store = StoreReader::open(reader->store_file(), 0).value();
  for (uint32_t i = 0; i < n; ++i) {
    auto stored = deserialize_stored_document(store.get_document_bytes(i).value().as_slice()).value();
    std::vector<std::pair<Field, OwnedValue>> expected;
    for (const auto& [f, v] : c.docs[new_to_old[i]].field_values) {
      if (segment.schema().get_field_entry(f).is_stored()) expected.emplace_back(f, v);
    }
    EXPECT_EQ(stored, expected) << i;
  }
}

TEST(SegmentRoundTrip, EveryFieldTypeReadsBackExactly) {
  const Corpus c = make_corpus(300);
  for (bool sorted : {false, true}) {
    IndexSettings settings;
    if (sorted) settings.sort_by_field = IndexSortByField{"num", Order::Desc};
    Index index = IndexBuilder().schema(every_type()).settings(settings).create_in_ram().value();
    Segment segment = index.new_segment();
    auto w = SegmentWriter::create(15'000'000, segment);
    ASSERT_TRUE(w) << w.error().to_string();
    for (uint32_t d = 0; d < c.docs.size(); ++d) {
      auto r = w->add_document(AddOperation{100 + d, c.docs[d]});
      ASSERT_TRUE(r) << r.error().to_string();
    }
    auto opstamps = std::move(*w).finalize();
    ASSERT_TRUE(opstamps) << opstamps.error().to_string();
    std::vector<uint32_t> new_to_old(c.docs.size());
    for (uint32_t i = 0; i < new_to_old.size(); ++i) new_to_old[i] = i;
    if (sorted) {
      // Descending by num, ties in arrival order.
      std::stable_sort(new_to_old.begin(), new_to_old.end(),
                       [&](uint32_t a, uint32_t b) { return c.nums[a] > c.nums[b]; });
    }
    for (uint32_t i = 0; i < new_to_old.size(); ++i) EXPECT_EQ((*opstamps)[i], 100 + new_to_old[i]);
    check_segment(segment, c, new_to_old);
  }
}

}  // namespace
}  // namespace sorvane
