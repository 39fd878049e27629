// Display and debug texts of the engine's errors: users see these inside
// the integration's messages, so they are fixed.
#include <gtest/gtest.h>

#include "sorvane/error.h"

using namespace sorvane;

namespace {

const Version kOld{1, 1, 0, 3};

TEST(SorvaneError, DisplayAndDebugTexts) {
  const IoError io(IoErrorKind::InvalidData, "bad \"x\"");
  struct Case {
    SorvaneError error;
    std::string display, debug;
  } cases[] = {
      {LockError::busy(), "Failed to acquire Lockfile: LockBusy. None", "LockFailure(LockBusy, None)"},
      {SorvaneError::lock_failure(LockError::busy(), "Failed to acquire index lock."),
       "Failed to acquire Lockfile: LockBusy. Some(\"Failed to acquire index lock.\")",
       "LockFailure(LockBusy, Some(\"Failed to acquire index lock.\"))"},
      {OpenReadError::file_does_not_exist("meta.json"),
       "Failed to open file for read: 'FileDoesNotExist(\"meta.json\")'",
       "OpenReadError(FileDoesNotExist(\"meta.json\"))"},
      {OpenReadError::io(io, "a.idx"),
       "Failed to open file for read: 'IoError { io_error: Custom { kind: InvalidData, error: \"bad "
       "\\\"x\\\"\" }, filepath: \"a.idx\" }'",
       "OpenReadError(IoError { io_error: Custom { kind: InvalidData, error: \"bad \\\"x\\\"\" }, "
       "filepath: \"a.idx\" })"},
      {OpenWriteError::file_already_exists("x"), "Failed to open file for write: 'FileAlreadyExists(\"x\")'",
       "OpenWriteError(FileAlreadyExists(\"x\"))"},
      {io, "An IO error occurred: 'bad \"x\"'", "IoError(Custom { kind: InvalidData, error: \"bad \\\"x\\\"\" })"},
      {DataCorruption::comment_only("oops"), "Data corrupted: 'Data corruption: oops.'",
       "DataCorruption(Data corruption: oops.)"},
      {DataCorruption::with_path(".managed.json", "bad"),
       "Data corrupted: 'Data corruption (in file `\".managed.json\"`): bad.'",
       "DataCorruption(Data corruption (in file `\".managed.json\"`): bad.)"},
      {SorvaneError::index_already_exists(), "Index already exists", "IndexAlreadyExists"},
      {SorvaneError::poisoned(), "A thread holding the locked panicked and poisoned the lock", "Poisoned"},
      {SorvaneError::field_not_found("title"), "The field does not exist: 'title'", "FieldNotFound(\"title\")"},
      {SorvaneError::invalid_argument("k"), "An invalid argument was passed: 'k'", "InvalidArgument(\"k\")"},
      {SorvaneError::error_in_thread("t"), "An error occurred in a thread: 't'", "ErrorInThread(\"t\")"},
      {SorvaneError::index_builder_missing_argument("schema"),
       "Missing required index builder argument when open/create index: 'schema'",
       "IndexBuilderMissingArgument(\"schema\")"},
      {SorvaneError::schema_error("s"), "Schema error: 's'", "SchemaError(\"s\")"},
      {SorvaneError::system_error("One of the callback panicked."), "System error.'One of the callback panicked.'",
       "SystemError(\"One of the callback panicked.\")"},
      {SorvaneError::internal_error("i"), "Internal error: 'i'", "InternalError(\"i\")"},
      {Incompatibility::index_mismatch(kLibraryVersion, kOld),
       "Library version: 6, index version: 3. Change sorvane to a version compatible with index format 3 "
       "(e.g. 1.1.x) and rebuild your project.",
       "IncompatibleIndex(IndexMismatch { library_version: Version { major: 1, minor: 4, patch: 2, "
       "index_format_version: 6 }, index_version: Version { major: 1, minor: 1, patch: 0, "
       "index_format_version: 3 } })"},
      {Incompatibility::compression_mismatch("none", "zstd"),
       "Library was compiled with \"none\" compression, index was compressed with \"zstd\". Rebuild the "
       "library with \"zstd\" compression",
       "IncompatibleIndex(CompressionMismatch { library_compression_format: \"none\", "
       "index_compression_format: \"zstd\" })"},
      {DeserializeError::type_mismatch(ValueType::String, ValueType::U64),
       "Deserialize error: Type Mismatch: Expected String but found U64",
       "DeserializeError(TypeMismatch { expected: String, actual: U64 })"},
      {DeserializeError::unsupported_type(ValueType::JSONObject),
       "Deserialize error: Unsupported Type: JSONObject cannot be deserialized from the given visitor",
       "DeserializeError(UnsupportedType(JSONObject))"},
      {DeserializeError::corrupted_value(io), "Deserialize error: The value could not be read: bad \"x\"",
       "DeserializeError(CorruptedValue(Custom { kind: InvalidData, error: \"bad \\\"x\\\"\" }))"},
      {DeserializeError::custom("c"), "Deserialize error: c", "DeserializeError(Custom(\"c\"))"},
      {AggregationError{AggregationError::Kind::MemoryExceeded, {}, {}, ByteCount{1500}, ByteCount{2000000}},
       "Aborting aggregation because memory limit was exceeded. Limit: 1.50 KB, Current: 2.00 MB",
       "AggregationError(MemoryExceeded { limit: 1.50 KB, current: 2.00 MB })"},
      {AggregationError{AggregationError::Kind::InvalidRequest, "r"}, "InvalidRequest: \"r\"",
       "AggregationError(InvalidRequest(\"r\"))"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.to_string(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

TEST(OpenReadError, DisplayTexts) {
  EXPECT_EQ(OpenReadError::file_does_not_exist("meta.json").to_string(), "Files does not exist: \"meta.json\"");
  EXPECT_EQ(OpenReadError::io(IoError(IoErrorKind::UnexpectedEof, "short"), "a.pos").to_string(),
            "IoError: 'Custom { kind: UnexpectedEof, error: \"short\" }' happened while opening the "
            "following file for Read: \"a.pos\".");
  EXPECT_EQ(OpenReadError::incompatible_index(Incompatibility::index_mismatch(kLibraryVersion, kOld)).to_string(),
            "Index version unsupported: Library version: 6, index version: 3. Change sorvane to a version "
            "compatible with index format 3 (e.g. 1.1.x) and rebuild your project.");
}

TEST(SorvaneError, CopiesShareTheIoError) {
  SorvaneError a(IoError(IoErrorKind::Other, "x"));
  SorvaneError b = a;
  EXPECT_EQ(a.io_error(), b.io_error());
  EXPECT_EQ(b.kind(), SorvaneError::Kind::IoError);
}

}  // namespace
