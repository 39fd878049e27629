// Field norms: the one-byte code, the writer's buffers and serialization
// (remapped when sorted), and the readers.
#include <gtest/gtest.h>

#include "common/panic.h"
#include "sorvane/directory/ram_directory.h"
#include "sorvane/fieldnorm/fieldnorm.h"
#include "sorvane/fieldnorm/reader.h"
#include "sorvane/fieldnorm/writer.h"

namespace sorvane {
namespace {

TEST(FieldNorm, CodesAndTable) {
  struct Case {
    uint32_t length;
    uint8_t code;
  };
  for (Case c : {Case{0, 0}, Case{39, 39}, Case{40, 40}, Case{41, 40}, Case{42, 41}, Case{43, 41}, Case{56, 48},
                 Case{57, 48}, Case{60, 49}, Case{2013265943, 254}, Case{2013265944, 255},
                 Case{4294967295u, 255}}) {
    EXPECT_EQ(fieldnorm_to_id(c.length), c.code) << c.length;
  }
  struct Entry {
    uint8_t code;
    uint32_t length;
  };
  for (Entry e : {Entry{40, 40}, Entry{48, 56}, Entry{56, 88}, Entry{64, 152}, Entry{128, 32792},
                  Entry{200, 16777240}, Entry{248, 1073741848}, Entry{255, 2013265944}}) {
    EXPECT_EQ(id_to_fieldnorm(e.code), e.length) << int(e.code);
  }
  // Every entry maps to its own code, and the one below it to the code below.
  for (int i = 1; i < 256; ++i) {
    ASSERT_EQ(fieldnorm_to_id(FIELDNORM_TABLE[i]), i);
    ASSERT_EQ(fieldnorm_to_id(FIELDNORM_TABLE[i] - 1), i - 1);
  }
}

Schema norm_schema() {
  SchemaBuilder b;
  TextOptions with;
  with.indexing = TextFieldIndexing{RecordOption::Freq, true, "default"};
  TextOptions without;
  without.indexing = TextFieldIndexing{RecordOption::Freq, false, "default"};
  NumericOptions num;
  num.indexed = true;
  num.fieldnorms = true;
  JsonObjectOptions json;
  json.indexing = TextFieldIndexing{};
  EXPECT_TRUE(b.add_field({"text", FieldType::text(with)}));        // 0
  EXPECT_TRUE(b.add_field({"plain", FieldType::text(without)}));    // 1
  EXPECT_TRUE(b.add_field({"facet", FieldType::facet({})}));        // 2
  EXPECT_TRUE(b.add_field({"json", FieldType::json_object(json)}));  // 3
  EXPECT_TRUE(b.add_field({"num", FieldType::u64(num)}));           // 4
  return std::move(b).build();
}

// Serializes into a fresh directory file and opens it again.
FieldNormReaders round_trip(const FieldNormsWriter& w, const DocIdMapping* mapping) {
  RamDirectory dir;
  auto f = dir.open_write("x.fieldnorm");
  EXPECT_TRUE(f.has_value());
  EXPECT_TRUE(w.serialize(CompositeWrite::wrap(std::move(*f)), mapping).has_value());
  auto slice = dir.open_read("x.fieldnorm");
  EXPECT_TRUE(slice.has_value());
  auto r = FieldNormReaders::open(*slice);
  EXPECT_TRUE(r.has_value());
  return *r;
}

std::vector<uint8_t> codes_of(const FieldNormReaders& r, Field f) {
  auto reader = r.get_field(f);
  EXPECT_TRUE(reader.has_value() && reader->has_value());
  auto c = (*reader)->codes().as_slice();
  return {c.begin(), c.end()};
}

TEST(FieldNorm, WriterGapsPaddingAndRemapping) {
  FieldNormsWriter w = FieldNormsWriter::for_schema(norm_schema());
  EXPECT_EQ(w.fields_with_fieldnorm(), (std::vector<Field>{0, 4}));
  w.record(0, 0, 10);
  w.record(3, 0, 41);
  w.record(1, 2, 5);  // a facet: no buffer
  w.record(0, 4, 1);
  w.record(1, 4, 2);
  w.record(2, 4, 3);
  w.record(9, 99, 1);  // outside the schema
  EXPECT_EQ(*w.buffer(0), (std::vector<uint8_t>{10, 0, 0, 40}));
  EXPECT_THROW(w.record(3, 0, 1), common::Panic);
  w.pad_to_max_doc(5);
  EXPECT_EQ(*w.buffer(0), (std::vector<uint8_t>{10, 0, 0, 40, 0}));

  const FieldNormReaders plain = round_trip(w, nullptr);
  EXPECT_EQ(codes_of(plain, 0), (std::vector<uint8_t>{10, 0, 0, 40, 0}));
  for (Field f : {1u, 2u, 3u}) EXPECT_FALSE(plain.get_field(f)->has_value()) << f;

  FieldNormsWriter three = FieldNormsWriter::for_schema(norm_schema());
  for (uint32_t d = 0; d < 3; ++d) three.record(d, 4, 20 + d);  // [a, b, c]
  three.pad_to_max_doc(3);
  const DocIdMapping m = DocIdMapping::invert({2, 0, 1});
  EXPECT_EQ(codes_of(round_trip(three, &m), 4), (std::vector<uint8_t>{22, 20, 21}));  // [c, a, b]
}

TEST(FieldNorm, Readers) {
  const FieldNormReader c = FieldNormReader::constant(7, 1);
  EXPECT_EQ(c.num_docs(), 7u);
  EXPECT_EQ(c.fieldnorm_id(3), 1);
  EXPECT_EQ(c.fieldnorm(1000), 1u);
  const FieldNormReader b = FieldNormReader::from_bytes(OwnedBytes(std::vector<uint8_t>{48, 128}));
  EXPECT_EQ(b.fieldnorm(0), 56u);
  EXPECT_EQ(b.fieldnorm(1), 32792u);
  EXPECT_EQ(b.fieldnorm_id(2), 0);  // past the bytes: code 0, never a read outside

  FieldNormsWriter w = FieldNormsWriter::for_schema(norm_schema());
  w.record(0, 0, 3);
  w.pad_to_max_doc(4);
  const FieldNormReaders r = round_trip(w, nullptr);
  EXPECT_TRUE(r.get_field_checked(0, 4)->has_value());
  auto wrong = r.get_field_checked(0, 5);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().kind(), SorvaneError::Kind::DataCorruption);
}

}  // namespace
}  // namespace sorvane
