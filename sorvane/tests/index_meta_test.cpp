// meta.json: the exact text of a new index, write-read-write stability, the
// reading rules, loading and saving through a directory, index creation
// and validation.
#include <gtest/gtest.h>

#include <string>

#include "common/log.h"
#include "sorvane/directory/ram_directory.h"
#include "sorvane/index/index.h"
#include "sorvane/index/segment.h"

namespace sorvane {
namespace {

Schema body_schema() {
  SchemaBuilder b;
  TextOptions o;
  o.indexing = TextFieldIndexing{RecordOption::Position, true, "default"};
  EXPECT_TRUE(b.add_field({"body", FieldType::text(o)}));
  return std::move(b).build();
}

std::string read_file(const Directory& d, std::string_view path) {
  auto bytes = d.atomic_read(path);
  EXPECT_TRUE(bytes) << path;
  return bytes ? std::string(bytes->begin(), bytes->end()) : "";
}

constexpr std::string_view kFreshMeta = R"({
  "index_settings": {
    "docstore_compression": "none",
    "docstore_blocksize": 16384
  },
  "segments": [],
  "schema": [
    {
      "name": "body",
      "type": "text",
      "options": {
        "indexing": {
          "record": "position",
          "fieldnorms": true,
          "tokenizer": "default"
        },
        "stored": false,
        "fast": false
      }
    }
  ],
  "opstamp": 0
}
)";

TEST(IndexMeta, FreshIndexTextByteForByte) {
  const Index index = Index::create_in_ram(body_schema());
  EXPECT_EQ(read_file(index.directory(), kMetaFilepath), kFreshMeta);
  EXPECT_EQ(index.settings(), IndexSettings{});
}

TEST(IndexMeta, WriteReadWriteKeepsTheBytes) {
  SegmentMetaInventory inv;
  IndexMeta meta;
  meta.index_settings.sort_by_field = IndexSortByField{"body", Order::Desc};
  meta.index_settings.docstore_compress_dedicated_thread = false;
  meta.index_settings.docstore_blocksize = 1000000;
  std::array<uint8_t, 16> raw{};
  for (uint8_t i = 0; i < 16; ++i) raw[i] = static_cast<uint8_t>(i * 17);
  meta.segments.push_back(inv.track(InnerSegmentMeta::make(SegmentId::from_bytes(raw), 10, DeleteMeta{3, 77}, true)));
  raw[0] = 0xAB;
  meta.segments.push_back(inv.track(InnerSegmentMeta::make(SegmentId::from_bytes(raw), 4294967295u, std::nullopt, true)));
  meta.schema = body_schema();
  meta.opstamp = UINT64_MAX;
  meta.payload = "tab\t \"quote\" é\x01";
  const std::string text = index_meta_to_json(meta);
  EXPECT_NE(text.find("\"deletes\": null"), std::string::npos);
  EXPECT_NE(text.find("\"payload\": \"tab\\t \\\"quote\\\" é\\u0001\""), std::string::npos);

  auto back = untracked_index_meta_from_json(text);
  ASSERT_TRUE(back) << back.error().to_string();
  const IndexMeta tracked = std::move(*back).track(inv);
  EXPECT_EQ(index_meta_to_json(tracked), text);
  ASSERT_EQ(tracked.segments.size(), 2u);
  EXPECT_EQ(tracked.segments[0].delete_meta(), (DeleteMeta{3, 77}));
  EXPECT_EQ(tracked.segments[1].max_doc(), 4294967295u);
  for (const auto& s : tracked.segments) EXPECT_FALSE(s.include_temp_doc_store());
  EXPECT_EQ(tracked.payload, meta.payload);
  EXPECT_EQ(tracked.index_settings, meta.index_settings);
  EXPECT_EQ(tracked.schema, meta.schema);
}

constexpr std::string_view kId = "00112233-4455-4677-8899-aabbccddeeff";

std::string meta_with(std::string_view segments, std::string_view settings = "{}") {
  return fmt::format(R"({{"segments": [{}], "index_settings": {}, "schema": [], "opstamp": 1}})", segments,
                     settings);
}

// The outcome of reading: "ok" plus a summary, or the reader's message.
std::string read(std::string_view text) {
  auto m = untracked_index_meta_from_json(text);
  if (!m) return m.error().message;
  std::string out = "ok";
  for (const auto& s : m->segments) {
    out += fmt::format(" {}/{}", s.segment_id.hyphenated(), s.max_doc);
    if (s.deletes) out += fmt::format("/{}@{}", s.deletes->num_deleted_docs, s.deletes->opstamp);
  }
  const auto& st = m->index_settings;
  if (st.sort_by_field) out += fmt::format(" sort={}:{}", st.sort_by_field->field, st.sort_by_field->order == Order::Asc ? "Asc" : "Desc");
  if (!st.docstore_compress_dedicated_thread) out += " no-thread";
  if (st.docstore_blocksize != 16384) out += fmt::format(" block={}", st.docstore_blocksize);
  if (m->payload) out += " payload=" + *m->payload;
  return out;
}

TEST(IndexMeta, ReadingRules) {
  const std::string seg = fmt::format(R"({{"segment_id": "{}", "max_doc": 5}})", kId);
  const std::string ok_seg = fmt::format("ok {}/5", kId);
  struct Case {
    std::string text;
    std::string expected;
  };
  std::string deep = "{\"segments\": [], \"schema\": [], \"opstamp\": 0, \"x\": ";
  const std::string deep_ok = deep + std::string(126, '[') + std::string(126, ']') + "}";
  deep += std::string(127, '[') + std::string(127, ']') + "}";
  const Case cases[] = {
      {"{}", "missing field `segments`"},
      {R"({"segments": [], "schema": []})", "missing field `opstamp`"},
      {R"({"segments": [], "schema": [], "opstamp": 0})", "ok"},
      {R"({"segments": [], "schema": [], "opstamp": 0, "opstamp": 1})", "duplicate field `opstamp`"},
      {meta_with(seg, R"({"docstore_blocksize": 1, "docstore_blocksize": 2})"), "duplicate field `docstore_blocksize`"},
      {meta_with(seg, R"({"future": {"a": [1, {"b": null}]}, "docstore_blocksize": 7})"), ok_seg + " block=7"},
      {meta_with(seg, R"({"docstore_compress_dedicated_thread": true})"), ok_seg},
      {meta_with(seg, R"({"docstore_compress_dedicated_thread": false})"), ok_seg + " no-thread"},
      {meta_with(seg, R"({"sort_by_field": null})"), ok_seg},
      {meta_with(seg, R"({"sort_by_field": {"order": {"Desc": null}, "field": "a"}})"), ok_seg + " sort=a:Desc"},
      {meta_with(seg, R"({"sort_by_field": ["a", "Asc"]})"), ok_seg + " sort=a:Asc"},
      {meta_with(seg, R"({"sort_by_field": {"field": "a"}})"), "missing field `order`"},
      {meta_with(seg, R"({"sort_by_field": {"field": "a", "order": "desc"}})"), "unknown variant `desc`, expected `Asc` or `Desc`"},
      {meta_with(seg, R"({"docstore_compression": "lz4"})"), "unsupported variant `lz4`, this build of sorvane has no `lz4` support"},
      {meta_with(seg, R"({"docstore_compression": "zstd"})"), "unsupported variant `zstd`, this build of sorvane has no `zstd` support"},
      {meta_with(seg, R"({"docstore_compression": "brotli"})"), "unknown variant `brotli`, expected `none`"},
      {meta_with(seg, R"({"docstore_compression": "none"})"), ok_seg},
      {meta_with(seg, "[]"), "invalid length 0, expected struct IndexSettings with 4 elements"},
      {meta_with(seg, "[null, \"none\"]"), ok_seg},
      {meta_with(seg, "5"), "invalid type: integer `5`, expected struct IndexSettings"},
      // Segments: deletes null, absent or an object with both members.
      {meta_with(fmt::format(R"({{"segment_id": "{}", "max_doc": 5, "deletes": null}})", kId)), ok_seg},
      {meta_with(fmt::format(R"({{"segment_id": "{}", "max_doc": 5, "deletes": {{}}}})", kId)), "missing field `num_deleted_docs`"},
      {meta_with(fmt::format(R"({{"segment_id": "{}", "max_doc": 5, "deletes": [2, 9]}})", kId)), ok_seg + "/2@9"},
      {meta_with(fmt::format(R"({{"segment_id": "{}", "max_doc": 5, "deletes": [2]}})", kId)),
       "invalid length 1, expected struct DeleteMeta with 2 elements"},
      {meta_with(fmt::format(R"(["{}", 5])", kId)), "invalid length 2, expected struct InnerSegmentMeta with 3 elements"},
      {meta_with(fmt::format(R"(["{}", 5, null])", kId)), ok_seg},
      {meta_with(fmt::format(R"({{"segment_id": "{}", "max_doc": 5, "deletes": [6, 1]}})", kId)),
       "There cannot be more deleted docs than there are docs."},
      {meta_with(fmt::format(R"({{"segment_id": "{}", "max_doc": -1}})", kId)), "invalid value: integer `-1`, expected u32"},
      {meta_with(fmt::format(R"({{"segment_id": "{}", "max_doc": 4294967296}})", kId)), "invalid value: integer `4294967296`, expected u32"},
      {meta_with(fmt::format(R"({{"segment_id": "{}", "max_doc": 1.0}})", kId)), "invalid type: floating point `1.0`, expected u32"},
      // Every standard UUID text form reads as the same identity.
      {meta_with(R"({"segment_id": "00112233445546778899aabbccddeeff", "max_doc": 5})"), ok_seg},
      {meta_with(R"({"segment_id": "00112233-4455-4677-8899-AABBCCDDEEFF", "max_doc": 5})"), ok_seg},
      {meta_with(R"({"segment_id": "{00112233-4455-4677-8899-aabbccddeeff}", "max_doc": 5})"), ok_seg},
      {meta_with(R"({"segment_id": "urn:uuid:00112233-4455-4677-8899-aabbccddeeff", "max_doc": 5})"), ok_seg},
      {meta_with(R"({"segment_id": "00112233-4455-4677-8899-aabbccddeefg", "max_doc": 5})"),
       "UUID parsing failed: invalid character at position 35, expected a hexadecimal digit"},
      {meta_with(R"({"segment_id": "0011", "max_doc": 5})"),
       "UUID parsing failed: invalid length 4, expected 32 hexadecimal digits or the hyphenated 36-character form"},
      {meta_with(R"({"segment_id": 5, "max_doc": 5})"), "invalid type: integer `5`, expected a formatted UUID string"},
      // The top record as an array: index_settings has a default, payload not.
      {"[[]]", "invalid length 2, expected struct UntrackedIndexMeta with 5 elements"},
      {"[[], {}, [], 0]", "invalid length 4, expected struct UntrackedIndexMeta with 5 elements"},
      {"[[], {}, [], 0, \"p\"]", "ok payload=p"},
      {"[[], {}, [], 0, null, 1]", "trailing characters"},
      {R"({"segments": [], "schema": [], "opstamp": 0, "payload": null})", "ok"},
      // Nesting budget, trailing text.
      {deep_ok, "ok"},
      {deep, "recursion limit exceeded"},
      {R"({"segments": [], "schema": [], "opstamp": 0}  )" "\n\t\r\n", "ok"},
      {R"({"segments": [], "schema": [], "opstamp": 0} x)", "trailing characters"},
      {"[]", "invalid length 0, expected struct UntrackedIndexMeta with 5 elements"},
      {"\"meta\"", "invalid type: string, expected struct UntrackedIndexMeta"},
  };
  for (const auto& c : cases) EXPECT_EQ(read(c.text), c.expected) << c.text;
}

TEST(IndexMeta, EveryProperPrefixIsRefused) {
  const std::string text(kFreshMeta);
  ASSERT_TRUE(untracked_index_meta_from_json(text));
  // The final blanks are allowed to go; everything before them is needed.
  const size_t end = text.find_last_of('}') + 1;
  for (size_t n = 0; n < end; ++n) {
    EXPECT_FALSE(untracked_index_meta_from_json(std::string_view(text).substr(0, n))) << n;
  }
}

std::string load_error(std::string_view content) {
  RamDirectory dir;
  EXPECT_TRUE(dir.atomic_write(kMetaFilepath, std::span(reinterpret_cast<const uint8_t*>(content.data()), content.size())));
  auto m = load_metas(dir, SegmentMetaInventory());
  if (m) return "ok";
  const DataCorruption* dc = m.error().data_corruption();
  if (!dc) return "not corruption: " + m.error().to_string();
  EXPECT_EQ(dc->filepath, "meta.json");
  return dc->comment;
}

TEST(LoadMetas, Failures) {
  EXPECT_EQ(load_error("{}"),
            "Meta file cannot be deserialized. Error(\"missing field `segments`\", line: 1, column: 3). Content: \"{}\"");
  EXPECT_EQ(load_error("{\"segments\": [],\n \"opstamp\": \"x\"}"),
            "Meta file cannot be deserialized. Error(\"invalid type: string, expected u64\", line: 2, column: 16). "
            "Content: \"{\\\"segments\\\": [],\\n \\\"opstamp\\\": \\\"x\\\"}\"");
  common::log::CaptureSink logs;
  EXPECT_EQ(load_error("{\"a\xff\": 1}"), "Meta file does not contain valid utf8 file.");
  EXPECT_TRUE(logs.contains(common::log::Level::Error, "Meta data is not valid utf8."));
  // Long content is echoed cut after 1,000 bytes, never inside a character.
  // (7 bytes, then 992 a's, then a 2-byte character across byte 1,000.)
  const std::string long_text = "{\"x\": \"" + std::string(992, 'a') + "é" + std::string(5000, 'b') + "\"";
  const std::string err = load_error(long_text);
  EXPECT_TRUE(err.ends_with(std::string(992, 'a') + "\"…")) << err.substr(err.size() - 20);
  EXPECT_LT(err.size(), 1200u);

  RamDirectory empty;
  auto missing = load_metas(empty, SegmentMetaInventory());
  ASSERT_FALSE(missing);
  ASSERT_NE(missing.error().open_read_error(), nullptr);
  EXPECT_EQ(missing.error().open_read_error()->kind, OpenReadError::Kind::FileDoesNotExist);
}

TEST(LoadMetas, RegistersSegmentsInFileOrder) {
  RamDirectory dir;
  const std::string text = fmt::format(
      R"({{"segments": [{{"segment_id": "{}", "max_doc": 3}}, ["00000000000040008000000000000001", 9, null]],
          "schema": [], "opstamp": 12, "payload": "p"}})", kId);
  ASSERT_TRUE(dir.atomic_write(kMetaFilepath, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size())));
  SegmentMetaInventory inv;
  auto m = load_metas(dir, inv);
  ASSERT_TRUE(m) << m.error().to_string();
  ASSERT_EQ(inv.all().size(), 2u);
  EXPECT_TRUE(inv.all()[0].same_record(m->segments[0]));
  EXPECT_EQ(m->segments[1].id().uuid_string(), "00000000000040008000000000000001");
  EXPECT_EQ(m->opstamp, 12u);
  EXPECT_EQ(m->payload, "p");
  EXPECT_EQ(read_file(dir, kMetaFilepath), text);  // loading never writes
}

// Forwards to an in-memory directory, recording the order of syncs and
// whole-file writes, with a sync that can be made to fail.
class RecordingDirectory final : public Directory {
 public:
  RecordingDirectory(RamDirectory inner, std::shared_ptr<std::string> log, bool fail_sync)
      : inner_(std::move(inner)), log_(std::move(log)), fail_sync_(fail_sync) {}
  std::unique_ptr<Directory> box_clone() const override {
    return std::make_unique<RecordingDirectory>(inner_, log_, fail_sync_);
  }
  std::string debug() const override { return "RecordingDirectory"; }
  std::expected<std::shared_ptr<const FileHandle>, OpenReadError> file_handle(std::string_view p) const override {
    return inner_.file_handle(p);
  }
  std::expected<FileSlice, OpenReadError> open_read(std::string_view p) const override { return inner_.open_read(p); }
  std::expected<void, DeleteError> delete_(std::string_view p) const override { return inner_.delete_(p); }
  std::expected<bool, OpenReadError> exists(std::string_view p) const override { return inner_.exists(p); }
  std::expected<FileWriter, OpenWriteError> open_write(std::string_view p) const override { return inner_.open_write(p); }
  std::expected<std::vector<uint8_t>, OpenReadError> atomic_read(std::string_view p) const override {
    return inner_.atomic_read(p);
  }
  IoResult<void> atomic_write(std::string_view p, std::span<const uint8_t> d) const override {
    *log_ += fmt::format("write {};", p);
    return inner_.atomic_write(p, d);
  }
  IoResult<void> sync_directory() const override {
    *log_ += "sync;";
    if (fail_sync_) return io_error(IoErrorKind::Other, "sync failed");
    return {};
  }
  Result<WatchHandle> watch(WatchCallback cb) const override { return inner_.watch(std::move(cb)); }

 private:
  RamDirectory inner_;
  std::shared_ptr<std::string> log_;
  bool fail_sync_;
};

TEST(SaveMetas, SyncsBeforeWritingAndKeepsTheOldFileOnFailure) {
  RamDirectory ram;
  auto log = std::make_shared<std::string>();
  common::log::CaptureSink logs;
  common::log::set_min_level(common::log::Level::Trace);
  ASSERT_TRUE(save_new_metas(body_schema(), IndexSettings{}, RecordingDirectory(ram, log, false)));
  EXPECT_EQ(*log, "sync;write meta.json;sync;");
  EXPECT_EQ(read_file(ram, kMetaFilepath), kFreshMeta);
  EXPECT_TRUE(logs.contains(common::log::Level::Info, "save metas"));
  EXPECT_TRUE(logs.contains(common::log::Level::Debug, "Saved metas Ok(\"{\\n  \\\"index_settings\\\""));

  log->clear();
  IndexMeta other{IndexSettings{}, {}, Schema(), 5, "x"};
  auto failed = save_metas(other, RecordingDirectory(ram, log, true));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), SorvaneError::Kind::IoError);
  EXPECT_EQ(*log, "sync;");
  EXPECT_EQ(read_file(ram, kMetaFilepath), kFreshMeta);
}

TEST(IndexBuilder, Validation) {
  auto no_schema = IndexBuilder().create_in_ram();
  ASSERT_FALSE(no_schema);
  EXPECT_EQ(no_schema.error().to_string(), "An invalid argument was passed: 'no schema passed'");

  SchemaBuilder b;
  ASSERT_TRUE(b.add_field({"id", FieldType::u64({.fast = true})}));
  ASSERT_TRUE(b.add_field({"cat", FieldType::facet({})}));
  ASSERT_TRUE(b.add_field({"n", FieldType::i64({.indexed = true})}));
  const Schema schema = std::move(b).build();
  const auto sorted_by = [&](std::string name) {
    IndexSettings s;
    s.sort_by_field = IndexSortByField{std::move(name), Order::Asc};
    return IndexBuilder().schema(schema).settings(s);
  };
  EXPECT_EQ(sorted_by("nope").validate().error().text()->c_str(),
            std::string("Field to sort index nope not found in schema"));
  EXPECT_EQ(*sorted_by("n").create_in_ram().error().text(),
            "Field n is no fast field. Field needs to be a single value fast field to be used to sort an index");
  EXPECT_TRUE(sorted_by("cat").validate());  // a facet counts as fast
  auto index = sorted_by("id").create_in_ram();
  ASSERT_TRUE(index);
  auto reloaded = load_metas(index->directory(), SegmentMetaInventory());
  ASSERT_TRUE(reloaded);
  EXPECT_EQ(reloaded->index_settings.sort_by_field->field, "id");
}

}  // namespace
}  // namespace sorvane
