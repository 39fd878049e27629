#include "fenwix/catalog/metadata.h"

#include <gtest/gtest.h>

#include <string>

namespace fenwix::catalog {
namespace {

constexpr const char* kMinimal =
    R"({"format-version": 2, "table-uuid": "u", "location": "/t", "last-updated-ms": 5})";

// The document with `members` spliced in before the four required ones.
std::string doc(const std::string& members) {
  std::string d = kMinimal;
  if (!members.empty()) d.insert(1, members + ", ");
  return d;
}

std::string error_of(std::string_view text) {
  auto r = parse_metadata_json(text);
  if (r) return "ok";
  return r.error().to_string();
}

TEST(MetadataReader, MinimalDocumentTakesDefaultsAndWritesEveryKey) {
  auto m = parse_metadata_json(std::string_view(kMinimal));
  ASSERT_TRUE(m) << m.error().to_string();
  EXPECT_EQ(m->format_version, 2);
  EXPECT_EQ(m->last_updated_ms, 5);
  EXPECT_FALSE(m->current_snapshot_id);
  auto text = write_metadata_json(*m);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({
  "format-version": 2,
  "table-uuid": "u",
  "location": "/t",
  "last-sequence-number": 0,
  "last-updated-ms": 5,
  "last-column-id": 0,
  "schemas": [],
  "current-schema-id": 0,
  "partition-specs": [],
  "default-spec-id": 0,
  "last-partition-id": 0,
  "properties": {},
  "current-snapshot-id": null,
  "snapshots": [],
  "snapshot-log": [],
  "metadata-log": [],
  "sort-orders": [],
  "default-sort-order-id": 0,
  "refs": {}
})");
}

// Errors, their precedence and their positions.
TEST(MetadataReader, StrictReadingTable) {
  struct Case {
    std::string input;
    std::string expect;  // "ok", or the start of the error text
  } cases[] = {
      {R"({"format-version": 2, "table-uuid": "u", "last-updated-ms": 5})",
       "JSON error: missing field `location` at line 1 column 62"},
      // A type error elsewhere wins over the missing field.
      {R"({"format-version": 2, "table-uuid": 7, "last-updated-ms": 5})",
       "JSON error: invalid type: integer `7`, expected a string"},
      {R"({"table-uuid": "u", "last-updated-ms": 5})",
       "JSON error: missing field `format-version`"},
      {doc(R"("snapshots": [], "snapshots": [])"), "JSON error: duplicate field `snapshots`"},
      // Even a duplicate with an invalid second value is reported as the duplicate.
      {doc(R"("current-schema-id": 1, "current-schema-id": x)"),
       "JSON error: duplicate field `current-schema-id`"},
      {doc(R"("x-unknown": 1, "x-unknown": [2, {}])"), "ok"},
      {doc(R"("current-snapshot-id": null)"), "ok"},
      {doc(R"("schemas": null)"), "JSON error: invalid type: null, expected a sequence"},
      {doc(R"("properties": null)"), "JSON error: invalid type: null, expected a map"},
      {doc(R"("properties": {"a": 1})"), "JSON error: invalid type: integer `1`, expected a string"},
      {R"({"format-version": 2.0, "table-uuid": "u", "location": "/t", "last-updated-ms": 5})",
       "JSON error: invalid type: floating point `2.0`, expected i32"},
      {doc(R"("current-schema-id": 2147483648)"),
       "JSON error: invalid value: integer `2147483648`, expected i32"},
      {doc(R"("last-sequence-number": -9223372036854775808)"), "ok"},
      {R"({"format-version": 2, "table-uuid": "u", "location": "/t", "last-updated-ms": -5})",
       "ok"},
      {std::string(kMinimal) + " \t\r\n", "ok"},
      {std::string(kMinimal) + " {}", "JSON error: trailing characters at line 1 column"},
      {"", "JSON error: EOF while parsing a value"},
      {"5", "JSON error: invalid type: integer `5`, expected struct IcebergMetadata"},
      {"\xEF\xBB\xBF" + std::string(kMinimal), "JSON error:"},
      {doc(R"("refs": {"main": {"snapshot-id": 1, "type": "branch"}})"), "ok"},
      // Line and column of a later line.
      {"{\n  \"format-version\": 2,\n  \"location\": tru\n}", "JSON error: invalid literal at line 3"},
      // Positional form: the 22 values in order; required positions 0, 1, 2, 5.
      {R"([2, "u", "/t", 0, 0, 5])", "ok"},
      {R"([2, "u", "/t"])", "JSON error: invalid length 5, expected struct IcebergMetadata with 22 elements"},
      {R"([2, "u", "/t", 0, 0])", "JSON error: invalid length 5,"},
      {R"([2, "u"])", "JSON error: invalid length 2,"},
      {R"([2, "u", "/t", 0, 0, 5, 0, [], 0, [], 0, 0, {}, null, [], [], [], [], 0, {}, [], [], 1])",
       "JSON error: trailing characters"},
      {R"([2, "u", "/t", 0, 0, 5,])", "JSON error: trailing comma"},
  };
  for (const auto& c : cases) {
    auto got = error_of(c.input);
    if (c.expect == "ok") {
      EXPECT_EQ(got, "ok") << c.input;
    } else {
      EXPECT_TRUE(got.starts_with(c.expect)) << c.input << "\n  got: " << got;
      EXPECT_NE(got.find(" at line "), std::string::npos) << got;
    }
  }
}

TEST(MetadataReader, NestingLimit) {
  auto nested = [](int depth) {
    // The document is level 1; a generic value nests the rest.
    std::string v = "1";
    for (int i = 1; i < depth; ++i) v = "[" + v + "]";
    return doc("\"x-deep\": " + v);
  };
  EXPECT_EQ(error_of(nested(127)), "ok");
  EXPECT_TRUE(error_of(nested(128)).starts_with("JSON error: recursion limit exceeded"))
      << error_of(nested(128));
}

TEST(MetadataReader, NestedRecordRules) {
  auto with_snapshot = [](const std::string& snap) { return doc("\"snapshots\": [" + snap + "]"); };
  const std::string full =
      R"("snapshot-id": 1, "sequence-number": 2, "timestamp-ms": 3, "manifest-list": "m", "summary": {})";
  struct Case {
    std::string input;
    std::string expect;
  } cases[] = {
      {with_snapshot("{" + full + "}"), "ok"},
      {with_snapshot(R"({"snapshot-id": 1, "timestamp-ms": 3, "manifest-list": "m"})"),
       "JSON error: missing field `sequence-number`"},
      {with_snapshot(R"({"snapshot-id": 1, "sequence-number": 2, "timestamp-ms": 3, "manifest-list": "m"})"),
       "JSON error: missing field `summary`"},
      {with_snapshot("{" + full + R"(, "snapshot-id": 1})"), "JSON error: duplicate field `snapshot-id`"},
      {with_snapshot(R"({"snapshot-id": 9223372036854775808, "sequence-number": 2, "timestamp-ms": 3, "manifest-list": "m", "summary": {}})"),
       "JSON error: invalid value"},
      {with_snapshot(R"({"snapshot-id": 1, "sequence-number": 1.0, "timestamp-ms": 3, "manifest-list": "m", "summary": {}})"),
       "JSON error: invalid type: floating point"},
      {with_snapshot("{" + full + R"(, "parent-snapshot-id": null, "schema-id": null})"), "ok"},
      {with_snapshot(R"({"snapshot-id": 1, "sequence-number": 2, "timestamp-ms": 3, "manifest-list": "m", "summary": {"operation": 5}})"),
       "JSON error: invalid type: integer `5`"},
      {with_snapshot(R"([1, null, 2, 3, "m", {}, null])"), "ok"},
      {with_snapshot(R"([1, null, 2, 3, "m", {}])"),
       "JSON error: invalid length 6, expected struct IcebergSnapshot with 7 elements"},
      {doc(R"("statistics": [[1, "p", 10, 4]])"), "ok"},
      {doc(R"("statistics": [{"snapshot-id": 1, "statistics-path": "p", "file-size-in-bytes": -1, "file-footer-size-in-bytes": 4}])"),
       "JSON error: invalid value: integer `-1`, expected u64"},
      {doc(R"("statistics": [{"snapshot-id": 1, "statistics-path": "p", "file-size-in-bytes": 1, "file-footer-size-in-bytes": 4, "blob-metadata": null}])"),
       "JSON error: invalid type: null"},
      {doc(R"("statistics": [{"snapshot-id": 1, "statistics-path": "p", "file-size-in-bytes": 1, "file-footer-size-in-bytes": 4, "blob-metadata": [{"type": "t", "snapshot-id": 1}]}])"),
       "JSON error: missing field `sequence-number`"},
      {doc(R"("partition-statistics": [{"snapshot-id": 1, "statistics-path": "p"}])"),
       "JSON error: missing field `file-size-in-bytes`"},
  };
  for (const auto& c : cases) {
    auto got = error_of(c.input);
    if (c.expect == "ok") {
      EXPECT_EQ(got, "ok") << c.input;
    } else {
      EXPECT_TRUE(got.starts_with(c.expect)) << c.input << "\n  got: " << got;
    }
  }
}

// Byte-exact writing: generic values sorted, escapes, numbers, omission
// rules, the snapshot and statistics layouts, and unknown members kept.
TEST(MetadataWriter, GoldenDocument) {
  const char* input = R"({
    "format-version": 2, "table-uuid": "u\u001f/\"", "location": "s3://b/t",
    "last-updated-ms": 1, "current-snapshot-id": 9,
    "schemas": [{"type": "struct", "schema-id": 0, "fields": [], "x": 1E2, "y": -0.5, "z": [true, null]}],
    "properties": {"k": "v", "k": "w"},
    "snapshots": [{"snapshot-id": 9, "sequence-number": 1, "timestamp-ms": 2,
                   "manifest-list": "l", "summary": {"operation": "append"},
                   "added-rows": 3, "first-row-id": 0}],
    "statistics": [{"snapshot-id": 9, "statistics-path": "s", "file-size-in-bytes": 10,
                    "file-footer-size-in-bytes": 4, "key-metadata": "km",
                    "blob-metadata": [{"type": "t", "snapshot-id": 9, "sequence-number": 1,
                                       "offset": 4, "length": 6, "properties": {"p": "q"}}]},
                   {"snapshot-id": 9, "statistics-path": "s2", "file-size-in-bytes": 1,
                    "file-footer-size-in-bytes": 1}],
    "partition-statistics": [],
    "encryption-keys": [{"key-id": "a"}]
  })";
  auto m = parse_metadata_json(std::string_view(input));
  ASSERT_TRUE(m) << m.error().to_string();
  EXPECT_EQ(m->properties.at("k"), "w");
  auto text = write_metadata_json(*m);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({
  "format-version": 2,
  "table-uuid": "u\u001f/\"",
  "location": "s3://b/t",
  "last-sequence-number": 0,
  "last-updated-ms": 1,
  "last-column-id": 0,
  "schemas": [
    {
      "fields": [],
      "schema-id": 0,
      "type": "struct",
      "x": 100.0,
      "y": -0.5,
      "z": [
        true,
        null
      ]
    }
  ],
  "current-schema-id": 0,
  "partition-specs": [],
  "default-spec-id": 0,
  "last-partition-id": 0,
  "properties": {
    "k": "w"
  },
  "current-snapshot-id": 9,
  "snapshots": [
    {
      "snapshot-id": 9,
      "sequence-number": 1,
      "timestamp-ms": 2,
      "manifest-list": "l",
      "summary": {
        "operation": "append"
      },
      "schema-id": null,
      "added-rows": 3,
      "first-row-id": 0
    }
  ],
  "snapshot-log": [],
  "metadata-log": [],
  "sort-orders": [],
  "default-sort-order-id": 0,
  "refs": {},
  "statistics": [
    {
      "snapshot-id": 9,
      "statistics-path": "s",
      "file-size-in-bytes": 10,
      "file-footer-size-in-bytes": 4,
      "blob-metadata": [
        {
          "type": "t",
          "snapshot-id": 9,
          "sequence-number": 1,
          "fields": [],
          "offset": 4,
          "length": 6,
          "properties": {
            "p": "q"
          }
        }
      ],
      "key-metadata": "km"
    },
    {
      "snapshot-id": 9,
      "statistics-path": "s2",
      "file-size-in-bytes": 1,
      "file-footer-size-in-bytes": 1,
      "blob-metadata": []
    }
  ],
  "encryption-keys": [
    {
      "key-id": "a"
    }
  ]
})");
  // Reading the written text gives the same document again.
  auto again = parse_metadata_json(*text);
  ASSERT_TRUE(again);
  EXPECT_EQ(*write_metadata_json(*again), *text);
}

TEST(MetadataWriter, SnapshotWithParentAndSchema) {
  IcebergMetadata m;
  m.format_version = 2;
  IcebergSnapshot s;
  s.snapshot_id = INT64_MAX;
  s.parent_snapshot_id = -1;
  s.schema_id = 3;
  m.snapshots.push_back(s);
  auto text = *write_metadata_json(m);
  EXPECT_NE(text.find("\"snapshot-id\": 9223372036854775807,\n      \"parent-snapshot-id\": -1,"),
            std::string::npos);
  EXPECT_NE(text.find("\"summary\": {},\n      \"schema-id\": 3\n"), std::string::npos);
  auto back = parse_metadata_json(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->snapshots[0].parent_snapshot_id, -1);
  EXPECT_EQ(back->snapshots[0].snapshot_id, INT64_MAX);
}

TEST(MetadataReader, DeserializeLeavesReaderAfterDocument) {
  std::string text = std::string(R"({"metadata": )") + kMinimal + R"(, "next": 1})";
  common::json::Reader r(text);
  ASSERT_TRUE(r.begin_object());
  std::string_view key;
  ASSERT_TRUE(*r.next_member(key));
  auto m = IcebergMetadata::deserialize(r);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->location, "/t");
  ASSERT_TRUE(*r.next_member(key));
  EXPECT_EQ(key, "next");
}

}  // namespace
}  // namespace fenwix::catalog
