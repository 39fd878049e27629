// Segment identities, component file names, the metadata inventory and the
// opening of component files through an index.
#include <gtest/gtest.h>

#include <string>

#include "common/panic.h"
#include "sorvane/index/index.h"
#include "sorvane/index/segment.h"

namespace sorvane {
namespace {

// A fixed source: 0x00, 0x11, ... 0xff, so ids are reproducible.
std::array<uint8_t, 16> counting_bytes() {
  std::array<uint8_t, 16> b{};
  for (uint8_t i = 0; i < 16; ++i) b[i] = static_cast<uint8_t>(i * 0x11);
  return b;
}

TEST(SegmentId, TextFormsAndVersion) {
  const SegmentId id = SegmentId::generate(counting_bytes);
  // Version nibble 4 and variant bits 10 replace what was drawn.
  EXPECT_EQ(id.uuid_string(), "00112233445546778899aabbccddeeff");
  EXPECT_EQ(id.short_uuid_string(), "00112233");
  EXPECT_EQ(id.debug(), "Seg(00112233)");
  EXPECT_EQ(id.hyphenated(), "00112233-4455-4677-8899-aabbccddeeff");
  const std::array<SegmentId, 2> ids = {id, SegmentId()};
  EXPECT_EQ(debug_segment_ids(ids), "[Seg(00112233), Seg(00000000)]");
  for (auto text : {"00112233445546778899AABBCCDDEEFF", "{00112233-4455-4677-8899-aabbccddeeff}",
                    "urn:uuid:00112233-4455-4677-8899-aabbccddeeff"}) {
    EXPECT_EQ(SegmentId::from_uuid_string(text), id) << text;
  }
  for (auto text : {"", "{00112233445546778899aabbccddeeff}", "00112233-4455-4677-8899_aabbccddeeff",
                    "urn:uuid:00112233445546778899aabbccddeeff", "{00112233-4455-4677-8899-aabbccddeeff"}) {
    EXPECT_FALSE(SegmentId::from_uuid_string(text)) << text;
  }
  // The default source draws from the kernel: two ids differ, both version 4.
  const SegmentId a = SegmentId::generate(os_random_bytes), b = SegmentId::generate(os_random_bytes);
  EXPECT_NE(a, b);
  EXPECT_EQ(a.bytes()[6] >> 4, 4);
  EXPECT_EQ(a.bytes()[8] >> 6, 2);
}

TEST(SegmentMeta, FileNamesAndDerivedValues) {
  SegmentMetaInventory inv;
  SegmentMeta meta = inv.new_segment_meta(SegmentId::generate(counting_bytes));
  const std::string stem = "00112233445546778899aabbccddeeff";
  EXPECT_EQ(meta.relative_path(SegmentComponent::Postings), stem + ".idx");
  EXPECT_EQ(meta.relative_path(SegmentComponent::TempStore), stem + ".store.temp");
  EXPECT_EQ(meta.relative_path(SegmentComponent::Delete), stem + ".0.del");
  EXPECT_TRUE(meta.include_temp_doc_store());
  const std::set<std::string> all8 = {stem + ".idx",   stem + ".pos",   stem + ".fast",
                                      stem + ".fieldnorm", stem + ".term", stem + ".store",
                                      stem + ".store.temp", stem + ".0.del"};
  EXPECT_EQ(meta.list_files(), all8);

  SegmentMeta finished = SegmentMeta(meta).with_max_doc(10);
  EXPECT_EQ(finished.max_doc(), 10u);
  EXPECT_EQ(finished.num_docs(), 10u);
  EXPECT_FALSE(finished.has_deletes());
  SegmentMeta deleted = SegmentMeta(finished).with_delete_meta(4, 123);
  EXPECT_EQ(deleted.num_docs(), 6u);
  EXPECT_EQ(deleted.delete_opstamp(), 123u);
  EXPECT_TRUE(deleted.list_files().contains(stem + ".123.del"));
  EXPECT_THROW((void)SegmentMeta(finished).with_delete_meta(11, 1), common::Panic);
  EXPECT_THROW((void)SegmentMeta(finished).with_max_doc(3), common::Panic);

  // The flag lives in a shared cell: every holder of the record sees it.
  const SegmentMeta copy = deleted;
  deleted.untrack_temp_docstore();
  EXPECT_FALSE(copy.include_temp_doc_store());
  EXPECT_EQ(copy.list_files().size(), 7u);
  EXPECT_FALSE(copy.list_files().contains(stem + ".store.temp"));
}

TEST(SegmentMetaInventory, ListsRecordsWhileTheyHaveAHandle) {
  SegmentMetaInventory inv;
  auto a = std::make_optional(inv.new_segment_meta(SegmentId::generate(os_random_bytes)));
  const SegmentMeta b = inv.new_segment_meta(SegmentId::generate(os_random_bytes));
  EXPECT_EQ(inv.all().size(), 2u);
  a.reset();
  const auto live = inv.all();
  ASSERT_EQ(live.size(), 1u);
  EXPECT_TRUE(live[0].same_record(b));
  // A derived value is registered in the same inventory.
  const SegmentMeta c = SegmentMeta(b).with_max_doc(1);
  EXPECT_EQ(inv.all().size(), 2u);
}

TEST(Segment, ComponentsThroughTheManagedDirectory) {
  SchemaBuilder sb;
  ASSERT_TRUE(sb.add_field({"id", FieldType::u64({.stored = true})}));
  Index index = Index::create_in_ram(std::move(sb).build());
  index.set_segment_id_source(counting_bytes);
  const Segment segment = index.new_segment();
  EXPECT_EQ(segment.id().uuid_string(), "00112233445546778899aabbccddeeff");
  EXPECT_EQ(segment.meta().max_doc(), 0u);
  EXPECT_TRUE(segment.meta().include_temp_doc_store());
  EXPECT_EQ(index.inventory().all().size(), 1u);

  auto w = segment.open_write(SegmentComponent::Store);
  ASSERT_TRUE(w);
  const uint8_t body[] = {1, 2, 3};
  ASSERT_TRUE(w->write_all(body));
  ASSERT_TRUE(w->terminate());
  auto r = segment.open_read(SegmentComponent::Store);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->read_bytes()->as_string_view(), std::string_view("\x01\x02\x03", 3));  // footer stripped
  EXPECT_EQ(segment.open_write(SegmentComponent::Store).error().kind, OpenWriteError::Kind::FileAlreadyExists);
  EXPECT_EQ(segment.open_read(SegmentComponent::Positions).error().kind, OpenReadError::Kind::FileDoesNotExist);

  auto files = open_postings_serializer(segment);
  ASSERT_TRUE(files) << files.error().to_string();
  EXPECT_EQ(files->schema, index.schema());
  EXPECT_TRUE(index.directory().managed_files().contains(segment.relative_path(SegmentComponent::Terms)));
  EXPECT_TRUE(index.directory().managed_files().contains(segment.relative_path(SegmentComponent::Positions)));
  auto again = open_postings_serializer(segment);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), SorvaneError::Kind::OpenWriteError);

  // The segment form of with_max_doc keeps the index.
  const Segment finished = Segment(segment).with_max_doc(7);
  EXPECT_EQ(finished.meta().max_doc(), 7u);
  EXPECT_EQ(&finished.index().directory(), &index.directory());
}

}  // namespace
}  // namespace sorvane
