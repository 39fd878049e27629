// Document values, pre-tokenized text and the stored-document encoding:
// exact bytes both ways, every decoder error, hostile inputs.
#include <gtest/gtest.h>

#include <pthread.h>

#include <cmath>

#include "common/panic.h"
#include "sorvane/common/vint.h"
#include "sorvane/schema/document/de.h"
#include "sorvane/schema/document/owned_value.h"
#include "sorvane/schema/document/se.h"
#include "sorvane/tokenizer/tokenized_string.h"

using namespace sorvane;

namespace {

using Bytes = std::vector<uint8_t>;

Bytes enc(const OwnedValue& v) {
  Bytes out;
  EXPECT_TRUE(serialize_doc_value(v.as_value_view(), out).has_value());
  return out;
}

DeResult<OwnedValue> dec(const Bytes& b) {
  std::span<const uint8_t> r(b);
  auto t = read_value_type_code(r);
  if (!t) return std::unexpected(t.error());
  return deserialize_doc_value(r, *t);
}


Schema two_stored_fields() {
  SchemaBuilder b;
  TextOptions text;
  text.stored = true;
  NumericOptions num;
  num.stored = true;
  EXPECT_TRUE(b.add_field({"text", FieldType::text(text)}));
  EXPECT_TRUE(b.add_field({"n", FieldType::u64(num)}));
  EXPECT_TRUE(b.add_field({"hidden", FieldType::u64(NumericOptions{})}));
  return std::move(b).build();
}

PreTokenizedString hi() { return {"hi", {{0, 2, 0, "hi", 1}}}; }

TEST(StoredDocument, WorkedDocumentAndEmptyDocument) {
  Schema schema = two_stored_fields();
  Document doc;
  doc.add_field_value(0, OwnedValue::str("ab"));
  doc.add_field_value(2, OwnedValue::u64(9));  // not stored
  doc.add_field_value(1, OwnedValue::u64(5));
  Bytes out;
  ASSERT_TRUE(serialize_stored_document(doc, schema, out));
  EXPECT_EQ(out, (Bytes{0x82, 0, 0, 0, 0, 0x00, 0x82, 0x61, 0x62, 1, 0, 0, 0, 0x01, 5, 0, 0, 0, 0, 0, 0, 0}));
  auto back = deserialize_stored_document(out);
  ASSERT_TRUE(back.has_value());
  ASSERT_EQ(back->size(), 2u);
  EXPECT_EQ((*back)[0], (std::pair<Field, OwnedValue>{0, OwnedValue::str("ab")}));
  EXPECT_EQ((*back)[1], (std::pair<Field, OwnedValue>{1, OwnedValue::u64(5)}));

  Bytes empty;
  ASSERT_TRUE(serialize_stored_document(Document{}, schema, empty));
  EXPECT_EQ(empty, Bytes{0x80});
  EXPECT_TRUE(deserialize_stored_document(empty)->empty());
  // 128 values start with 00 81.
  Document many;
  for (int i = 0; i < 128; ++i) many.add_field_value(1, OwnedValue::u64(1));
  Bytes m;
  ASSERT_TRUE(serialize_stored_document(many, schema, m));
  EXPECT_EQ(m[0], 0x00);
  EXPECT_EQ(m[1], 0x81);
  EXPECT_EQ(deserialize_stored_document(m)->size(), 128u);
}

TEST(StoredDocument, ValueBytesBothWays) {
  Ipv6Addr loopback;
  loopback.octets[15] = 1;
  Ipv6Addr mapped;
  for (int i = 10; i < 12; ++i) mapped.octets[static_cast<size_t>(i)] = 0xFF;
  mapped.octets[12] = 192;
  mapped.octets[13] = 0;
  mapped.octets[14] = 2;
  mapped.octets[15] = 1;
  auto ip_bytes = [](std::initializer_list<uint8_t> head) {
    Bytes b = {10};
    b.insert(b.end(), head);
    b.resize(17, 0);
    return b;
  };
  struct Case {
    OwnedValue value;
    Bytes bytes;
  };
  const Case cases[] = {
      {OwnedValue::f64(1.0), {6, 0, 0, 0, 0, 0, 0, 0xF0, 0xBF}},
      {OwnedValue::f64(-1.0), {6, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0x40}},
      {OwnedValue::f64(0.0), {6, 0, 0, 0, 0, 0, 0, 0, 0x80}},
      {OwnedValue::f64(-0.0), {6, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}},
      {OwnedValue::facet(*Facet::from_text("/a/b")), {3, 0x83, 0x61, 0x00, 0x62}},
      {OwnedValue::ip_addr(loopback), ip_bytes({1})},
      {OwnedValue::ip_addr(mapped), ip_bytes({1, 2, 0, 0xC0, 0xFF, 0xFF})},
      {OwnedValue::object_of({{"b", OwnedValue::null()}, {"a", OwnedValue::boolean(true)}}),
       {0x0D, 0x84, 0x00, 0x81, 0x61, 0x09, 0x01, 0x00, 0x81, 0x62, 0x0B}},
      {OwnedValue::array({}), {0x0C, 0x80}},
      {OwnedValue::object(OwnedValue::Object{}), {0x0D, 0x80}},
      {OwnedValue::date(DateTime::from_timestamp_nanos(1577836800000000000)),
       {5, 0x00, 0x40, 0xFA, 0xC1, 0x08, 0x9B, 0x05, 0x00}},
      {OwnedValue::i64(-2), {2, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      {OwnedValue::bytes({1, 2}), {4, 0x82, 1, 2}},
      {OwnedValue::boolean(false), {9, 0}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(enc(c.value), c.bytes);
    auto back = dec(c.bytes);
    ASSERT_TRUE(back.has_value()) << back.error().to_string();
    EXPECT_EQ(*back, c.value);
  }
  EXPECT_TRUE(std::signbit(*dec(enc(OwnedValue::f64(-0.0)))->as_f64()));
  // Dates keep microseconds, truncated toward zero.
  EXPECT_EQ(dec(enc(OwnedValue::date(DateTime::from_timestamp_nanos(-1500))))->as_date()->timestamp_nanos,
            -1000);
  EXPECT_EQ(dec(enc(OwnedValue::date(DateTime::from_timestamp_nanos(999))))->as_date()->timestamp_nanos, 0);
}

TEST(StoredDocument, PreTokenizedValues) {
  const std::string json =
      R"({"text":"hi","tokens":[{"offset_from":0,"offset_to":2,"position":0,"text":"hi","position_length":1}]})";
  EXPECT_EQ(hi().to_json(), json);
  // Nested: code 07 00 and the JSON text.
  Bytes nested = enc(OwnedValue::array({OwnedValue::pre_tok_str(hi())}));
  Bytes want = {0x0C, 0x81, 0x07, 0x00};
  vint_append(json.size(), want);
  want.insert(want.end(), json.begin(), json.end());
  EXPECT_EQ(nested, want);
  EXPECT_EQ(*dec(nested), OwnedValue::array({OwnedValue::pre_tok_str(hi())}));
  // A field value keeps only its text, as a String.
  Schema schema = two_stored_fields();
  Document doc;
  doc.add_field_value(0, OwnedValue::pre_tok_str(hi()));
  Bytes out;
  ASSERT_TRUE(serialize_stored_document(doc, schema, out));
  EXPECT_EQ(out, (Bytes{0x81, 0, 0, 0, 0, 0x00, 0x82, 'h', 'i'}));
  // Escapes of the JSON form.
  PreTokenizedString esc{"a\"\\\x1f\n\x7f\xc3\xa9", {}};
  EXPECT_EQ(esc.to_json(), "{\"text\":\"a\\\"\\\\\\u001f\\n\x7f\xc3\xa9\",\"tokens\":[]}");
  // A PreTokStr payload that is not the JSON form.
  auto bad = dec({0x07, 0x00, 0x82, '{', '}'});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().to_string(),
            "The value could not be read: Failed to parse string data as PreTokenizedString.");
}

TEST(StoredDocument, LegacyJsonObject) {
  std::string text =
      R"( {"n": 5, "m": 18446744073709551615, "x": -2.5, "d": "2020-01-01T00:00:00Z", "s": "12 apples"})";
  Bytes b = {8};
  b.insert(b.end(), text.begin(), text.end());
  b.push_back(11);  // the next value starts right after the brace
  std::span<const uint8_t> r(b);
  auto t = read_value_type_code(r);
  ASSERT_EQ(*t, ValueType::JSONObject);
  auto v = deserialize_doc_value(r, *t);
  ASSERT_TRUE(v.has_value()) << v.error().to_string();
  EXPECT_EQ(*v, OwnedValue::object_of({
                    {"d", OwnedValue::date(DateTime::from_timestamp_nanos(1577836800000000000))},
                    {"m", OwnedValue::u64(UINT64_MAX)},
                    {"n", OwnedValue::i64(5)},
                    {"s", OwnedValue::str("12 apples")},
                    {"x", OwnedValue::f64(-2.5)},
                }));
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0], 11);
  // Later duplicate wins; an array is a custom error of the JSON reader.
  EXPECT_EQ(*dec({8, '{', '"', 'a', '"', ':', '1', ',', '"', 'a', '"', ':', '2', '}'}),
            OwnedValue::object_of({{"a", OwnedValue::i64(2)}}));
  auto arr = dec({8, '[', '1', ']'});
  ASSERT_FALSE(arr.has_value());
  EXPECT_EQ(arr.error().kind, DeserializeError::Kind::Custom);
  EXPECT_NE(arr.error().text.find("at line 1 column"), std::string::npos) << arr.error().text;
}

TEST(StoredDocument, DecoderErrors) {
  struct Case {
    Bytes bytes;
    DeserializeError::Kind kind;
    IoErrorKind io;  // for CorruptedValue
    std::string text;
  };
  using K = DeserializeError::Kind;
  using I = IoErrorKind;
  const std::string cv = "The value could not be read: ";
  const Case cases[] = {
      {{14}, K::CorruptedValue, I::InvalidData, cv + "No field type is associated with code 14"},
      {{0xFF}, K::CorruptedValue, I::InvalidData, cv + "No field type is associated with code 255"},
      {{7, 1}, K::CorruptedValue, I::InvalidData, cv + "No extended field type is associated with code 1"},
      {{7}, K::CorruptedValue, I::UnexpectedEof, cv + "failed to fill whole buffer"},
      {{}, K::CorruptedValue, I::UnexpectedEof, cv + "failed to fill whole buffer"},
      {{9, 2}, K::CorruptedValue, I::InvalidData, cv + "invalid bool value on deserialization, data corrupted"},
      {{9, 255}, K::CorruptedValue, I::InvalidData, cv + "invalid bool value on deserialization, data corrupted"},
      {{4, 0x85, 0x61, 0x62}, K::CorruptedValue, I::UnexpectedEof, cv + "failed to fill whole buffer"},
      {{0, 0x82, 0xC3, 0x28}, K::CorruptedValue, I::InvalidData, cv + "stream did not contain valid UTF-8"},
      {{0, 0x05, 0x01}, K::CorruptedValue, I::InvalidData, cv + "Reach end of buffer while reading VInt"},
      {{1, 1, 2, 3}, K::CorruptedValue, I::UnexpectedEof, cv + "failed to fill whole buffer"},
      {{10, 1, 2}, K::CorruptedValue, I::UnexpectedEof, cv + "failed to fill whole buffer"},
      {{7, 0, 0x82, '{', '}'}, K::CorruptedValue, I::Other,
       cv + "Failed to parse string data as PreTokenizedString."},
      {{13, 0x82, 1, 0, 0, 0, 0, 0, 0, 0, 0, 11}, K::TypeMismatch, I::Other,
       "Type Mismatch: Expected String but found U64"},
      // An odd object count.
      {{13, 0x83, 0, 0x81, 'a', 11, 0, 0x81, 'b'}, K::CorruptedValue, I::InvalidData, ""},
      // Microseconds whose nanoseconds overflow.
      {{5, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}, K::CorruptedValue, I::InvalidData, ""},
      // A declared count of 2^60 with nothing behind it.
      {{12, 0, 0, 0, 0, 0, 0, 0, 0, 0x90}, K::CorruptedValue, I::UnexpectedEof, cv + "failed to fill whole buffer"},
      {{13, 0, 0, 0, 0, 0, 0, 0, 0, 0x90}, K::CorruptedValue, I::UnexpectedEof, cv + "failed to fill whole buffer"},
  };
  for (const Case& c : cases) {
    auto v = dec(c.bytes);
    ASSERT_FALSE(v.has_value()) << ::testing::PrintToString(c.bytes);
    EXPECT_EQ(v.error().kind, c.kind);
    if (c.kind == K::CorruptedValue) {
      EXPECT_EQ(v.error().io_error->kind, c.io) << v.error().to_string();
    }
    if (!c.text.empty()) {
      EXPECT_EQ(v.error().to_string(), c.text);
    }
  }
  // Short strings yield what remains.
  EXPECT_EQ(*dec({0, 0x85, 0x61, 0x62}), OwnedValue::str("ab"));
  // A document cut inside a field id or inside its count.
  EXPECT_FALSE(deserialize_stored_document(Bytes{0x81, 0, 0}).has_value());
  EXPECT_FALSE(deserialize_stored_document(Bytes{0x01}).has_value());
  EXPECT_FALSE(deserialize_stored_document(Bytes{0xFF, 0, 0, 0, 0, 0, 0, 0, 0, 0x90}).has_value());
}

// 100,000 nested arrays must be refused within a small stack.
TEST(StoredDocument, DeepNestingIsRefusedOnASmallStack) {
  Bytes deep;
  for (int i = 0; i < 100000; ++i) {
    deep.push_back(12);
    deep.push_back(0x81);
  }
  deep.push_back(11);
  struct Arg {
    const Bytes* b;
    bool refused = false;
  } arg{&deep};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 2 << 20);
  pthread_t t;
  ASSERT_EQ(pthread_create(
                &t, &attr,
                [](void* p) -> void* {
                  auto* a = static_cast<Arg*>(p);
                  auto v = dec(*a->b);
                  a->refused = !v.has_value() && v.error().kind == DeserializeError::Kind::CorruptedValue;
                  return nullptr;
                },
                &arg),
            0);
  pthread_join(t, nullptr);
  pthread_attr_destroy(&attr);
  EXPECT_TRUE(arg.refused);
}

// One nesting bound on both sides: 128 levels are written and read back,
// 129 are refused by the writer as by the reader, and a legacy JSON object
// counts its levels with the arrays around it.
TEST(StoredDocument, NestingBoundIsTheSameForWriterReaderAndLegacyObjects) {
  auto nested_arrays = [](int levels) {
    OwnedValue v = OwnedValue::null();
    for (int i = 0; i < levels; ++i) v = OwnedValue::array({std::move(v)});
    return v;
  };
  auto binary_arrays = [](int levels, const Bytes& tail) {
    Bytes b(2 * static_cast<size_t>(levels) + tail.size());
    for (int i = 0; i < levels; ++i) {
      b[2 * i] = 12;
      b[2 * i + 1] = 0x81;
    }
    std::copy(tail.begin(), tail.end(), b.begin() + 2 * levels);
    return b;
  };
  auto legacy_object = [](int levels) {
    std::string json;
    for (int i = 0; i < levels; ++i) json += "{\"a\":";
    json += "1";
    for (int i = 0; i < levels; ++i) json += "}";
    Bytes b{8};
    b.insert(b.end(), json.begin(), json.end());
    return b;
  };
  for (int levels : {1, 127, 128}) {
    Bytes out;
    ASSERT_TRUE(serialize_doc_value(nested_arrays(levels).as_value_view(), out).has_value()) << levels;
    auto back = dec(out);
    ASSERT_TRUE(back.has_value()) << levels;
    EXPECT_EQ(*back, nested_arrays(levels));
  }
  Bytes refused;
  auto w = serialize_doc_value(nested_arrays(129).as_value_view(), refused);
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().kind, IoErrorKind::InvalidInput);
  EXPECT_EQ(w.error().message, "stored value nested deeper than 128 levels");
  EXPECT_FALSE(dec(binary_arrays(129, Bytes{11})).has_value());

  struct Case {
    Bytes bytes;
    bool reads;
  };
  const Case cases[] = {
      {legacy_object(128), true},
      {legacy_object(129), false},
      {binary_arrays(1, legacy_object(127)), true},
      {binary_arrays(1, legacy_object(128)), false},
      {binary_arrays(127, legacy_object(1)), true},
      {binary_arrays(128, legacy_object(1)), false},
  };
  for (const Case& c : cases) {
    auto v = dec(c.bytes);
    EXPECT_EQ(v.has_value(), c.reads) << c.bytes.size() << (v ? "" : " " + v.error().to_string());
  }
  auto deep = dec(legacy_object(129));
  ASSERT_FALSE(deep.has_value());
  EXPECT_NE(deep.error().to_string().find("recursion limit exceeded"), std::string::npos);
}

TEST(StoredDocument, EveryProperPrefixOfAnEncodedDocumentIsRefused) {
  Schema schema = two_stored_fields();
  Document doc;
  doc.add_field_value(0, OwnedValue::object_of({{"k", OwnedValue::array({OwnedValue::bytes({1, 2, 3}),
                                                                      OwnedValue::pre_tok_str(hi())})},
                                             {"z", OwnedValue::f64(2.5)}}));
  doc.add_field_value(1, OwnedValue::u64(7));
  Bytes out;
  ASSERT_TRUE(serialize_stored_document(doc, schema, out));
  auto whole = deserialize_stored_document(out);
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ((*whole)[0].second, doc.field_values[0].second);
  for (size_t n = 0; n < out.size(); ++n) {
    Bytes p(out.begin(), out.begin() + static_cast<long>(n));
    EXPECT_FALSE(deserialize_stored_document(p).has_value()) << n;
  }
}

TEST(OwnedValue, FromJsonRules) {
  auto j = [](std::string_view text) { return OwnedValue::from_json(*common::json::parse(text)); };
  EXPECT_EQ(j("null"), OwnedValue::null());
  EXPECT_EQ(j("true"), OwnedValue::boolean(true));
  EXPECT_EQ(j("9223372036854775807"), OwnedValue::i64(INT64_MAX));
  EXPECT_EQ(j("9223372036854775808"), OwnedValue::u64(9223372036854775808ull));
  EXPECT_EQ(j("-3"), OwnedValue::i64(-3));
  EXPECT_EQ(j("1.5"), OwnedValue::f64(1.5));
  EXPECT_EQ(j("\"2020-01-01T01:00:00+01:00\""),
            OwnedValue::date(DateTime::from_timestamp_nanos(1577836800000000000)));
  EXPECT_EQ(j("\"12 apples\""), OwnedValue::str("12 apples"));
  EXPECT_EQ(j("\"\""), OwnedValue::str(""));
  EXPECT_EQ(j("\"T2020\""), OwnedValue::str("T2020"));
  // Outside the nanosecond range: kept as text.
  EXPECT_EQ(j("\"9999-01-01T00:00:00Z\""), OwnedValue::str("9999-01-01T00:00:00Z"));
  EXPECT_EQ(j(R"({"b":[1,"x"],"a":{}})"),
            OwnedValue::object_of({{"a", OwnedValue::object(OwnedValue::Object{})},
                                {"b", OwnedValue::array({OwnedValue::i64(1), OwnedValue::str("x")})}}));
  // Objects iterate in key order; a repeated insert replaces.
  OwnedValue o = OwnedValue::object_of({{"b", OwnedValue::i64(1)}, {"a", OwnedValue::i64(2)},
                                     {"b", OwnedValue::i64(3)}});
  auto view = o.as_value_view();
  ASSERT_EQ(view.shape(), OwnedValue::View::Shape::Object);
  std::vector<std::string> keys;
  for (const auto& [k, v] : view.entries()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(view.entries().at("b"), OwnedValue::i64(3));
}

TEST(PreTokenizedString, JsonForms) {
  auto a = PreTokenizedString::from_json(R"( {"tokens":[],"text":"x","extra":{"deep":[1]}} )");
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(*a, (PreTokenizedString{"x", {}}));
  EXPECT_EQ(*PreTokenizedString::from_json(R"(["x",[]])"), (PreTokenizedString{"x", {}}));
  auto t = PreTokenizedString::from_json(R"(["x",[[0,1,0,"x",1]]])");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->tokens, (std::vector<Token>{{0, 1, 0, "x", 1}}));
  struct Bad {
    std::string_view json;
    std::string_view message;
  };
  const Bad bad[] = {
      {R"({"text":"x","tokens":[{"offset_from":0,"offset_to":1,"position":0,"text":"x"}]})",
       "missing field `position_length`"},
      {R"({"text":"x","text":"y","tokens":[]})", "duplicate field `text`"},
      {R"({"tokens":[]})", "missing field `text`"},
      {R"(["x"])", "invalid length 1, expected struct PreTokenizedString with 2 elements"},
      {R"(["x",[[0,1,0,"x"]]])", "invalid length 4, expected struct Token with 5 elements"},
      {R"("x")", "invalid type: string, expected struct PreTokenizedString"},
      {R"(["x",[[-1,1,0,"x",1]]])", "invalid value"},
      {R"(["x",[]] 1)", "trailing characters"},
  };
  for (const Bad& b : bad) {
    auto r = PreTokenizedString::from_json(b.json);
    ASSERT_FALSE(r.has_value()) << b.json;
    EXPECT_NE(r.error().message.find(b.message), std::string::npos) << r.error().to_string();
  }
}

TEST(TokenStreams, PreTokenizedAndFacetStreams) {
  PreTokenizedString three{"a b c", {{0, 1, 0, "a", 1}, {2, 3, 1, "b", 1}, {4, 5, 2, "c", 1}}};
  PreTokenizedStream s(three);
  std::vector<std::string> seen;
  while (const Token* t = s.next()) seen.push_back(t->text);
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_FALSE(s.advance());
  EXPECT_FALSE(s.advance());
  EXPECT_EQ(s.next(), nullptr);
  // process after one advance starts with the second token.
  PreTokenizedStream p(three);
  ASSERT_TRUE(p.advance());
  p.token_mut().text = "A";
  EXPECT_EQ(p.token().text, "A");
  seen.clear();
  p.process([&](const Token& t) { seen.push_back(t.text); });
  EXPECT_EQ(seen, (std::vector<std::string>{"b", "c"}));
  PreTokenizedStream none(PreTokenizedString{"text", {}});
  EXPECT_FALSE(none.advance());
  PreTokenizedStream fresh(three);
  EXPECT_THROW((void)fresh.token(), common::Panic);

  auto facet_tokens = [](std::string_view text) {
    FacetTokenStream f(Facet::from_text(text)->encoded());
    std::vector<std::string> out;
    f.process([&](const Token& t) { out.push_back(t.text); });
    return out;
  };
  EXPECT_EQ(facet_tokens("/"), (std::vector<std::string>{""}));
  EXPECT_EQ(facet_tokens("/a/b/c"),
            (std::vector<std::string>{"", "a", std::string("a\0b", 3), std::string("a\0b\0c", 5)}));
}

}  // namespace
