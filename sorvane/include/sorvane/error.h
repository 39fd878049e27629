#pragma once
// SorvaneError: the error of every fallible engine operation, and Result<T>.
// The display texts (to_string) are shown to users; the debug texts are the
// structural form used inside other messages and logs.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "sorvane/common/byte_count.h"
#include "sorvane/common/file_slice.h"
#include "sorvane/common/io_error.h"
#include "sorvane/directory/error.h"

namespace sorvane {

// A damaged file: its path when known, and what is wrong.
struct DataCorruption {
  std::optional<std::string> filepath;
  std::string comment;

  static DataCorruption with_path(std::string path, std::string comment) {
    return {std::move(path), std::move(comment)};
  }
  static DataCorruption comment_only(std::string comment) {
    return {std::nullopt, std::move(comment)};
  }
  // "Data corruption (in file `\"x\"`): comment."
  std::string debug() const;
};

// Errors of the aggregation features, which this system does not use; the
// kinds complete the type.
struct AggregationError {
  enum class Kind { InternalError, InvalidRequest, DateHistogramParseError, MemoryExceeded,
                    BucketLimitExceeded };
  enum class DateHistogramKind { UnitNotRecognized, NumberMissing, UnitMissing, InvalidOffset,
                                 OutOfBounds };
  Kind kind = Kind::InternalError;
  std::string text;                            // InternalError, InvalidRequest, date histogram
  DateHistogramKind date_histogram_kind{};     // DateHistogramParseError
  ByteCount memory_limit, memory_current;      // MemoryExceeded
  uint32_t bucket_limit = 0, bucket_current = 0;  // BucketLimitExceeded

  std::string to_string() const;
  std::string debug() const;
};

// The type of a stored document value, as named in messages.
enum class ValueType { Null, String, U64, I64, F64, DateTime, Facet, Bytes, IpAddr, Bool, PreTokStr,
                       Array, Object, JSONObject };
const char* value_type_name(ValueType t);

// Reading a stored document.
struct DeserializeError {
  enum class Kind { UnsupportedType, TypeMismatch, CorruptedValue, Custom };
  Kind kind = Kind::Custom;
  ValueType expected = ValueType::Null;  // UnsupportedType (the type), TypeMismatch
  ValueType actual = ValueType::Null;    // TypeMismatch
  SharedIoError io_error;                // CorruptedValue
  std::string text;                      // Custom

  static DeserializeError unsupported_type(ValueType t) { return {Kind::UnsupportedType, t, {}, nullptr, {}}; }
  static DeserializeError type_mismatch(ValueType expected, ValueType actual) {
    return {Kind::TypeMismatch, expected, actual, nullptr, {}};
  }
  static DeserializeError corrupted_value(IoError e) {
    return {Kind::CorruptedValue, {}, {}, share(std::move(e)), {}};
  }
  static DeserializeError custom(std::string text) { return {Kind::Custom, {}, {}, nullptr, std::move(text)}; }
  std::string to_string() const;
  std::string debug() const;
};

class SorvaneError {
 public:
  // Declaration order; nothing stores the numbers.
  enum class Kind : uint8_t {
    AggregationError, OpenDirectoryError, OpenReadError, OpenWriteError, IndexAlreadyExists,
    LockFailure, IoError, DataCorruption, Poisoned, FieldNotFound, InvalidArgument, ErrorInThread,
    IndexBuilderMissingArgument, SchemaError, SystemError, IncompatibleIndex, InternalError,
    DeserializeError,
  };

  // The conversions: each payload becomes the variant of its name; an I/O
  // error is shared; a LockError becomes LockFailure without a text.
  SorvaneError(AggregationError e) : kind_(Kind::AggregationError), payload_(std::move(e)) {}
  SorvaneError(OpenDirectoryError e) : kind_(Kind::OpenDirectoryError), payload_(std::move(e)) {}
  SorvaneError(OpenReadError e) : kind_(Kind::OpenReadError), payload_(std::move(e)) {}
  SorvaneError(OpenWriteError e) : kind_(Kind::OpenWriteError), payload_(std::move(e)) {}
  SorvaneError(LockError e) : SorvaneError(lock_failure(std::move(e), std::nullopt)) {}
  SorvaneError(IoError e) : kind_(Kind::IoError), payload_(share(std::move(e))) {}
  SorvaneError(SharedIoError e) : kind_(Kind::IoError), payload_(std::move(e)) {}
  SorvaneError(DataCorruption e) : kind_(Kind::DataCorruption), payload_(std::move(e)) {}
  SorvaneError(Incompatibility e) : kind_(Kind::IncompatibleIndex), payload_(std::move(e)) {}
  SorvaneError(DeserializeError e) : kind_(Kind::DeserializeError), payload_(std::move(e)) {}

  static SorvaneError index_already_exists() { return SorvaneError(Kind::IndexAlreadyExists, {}); }
  static SorvaneError lock_failure(LockError e, std::optional<std::string> text);
  static SorvaneError poisoned() { return SorvaneError(Kind::Poisoned, {}); }
  static SorvaneError field_not_found(std::string name) { return text_kind(Kind::FieldNotFound, std::move(name)); }
  static SorvaneError invalid_argument(std::string t) { return text_kind(Kind::InvalidArgument, std::move(t)); }
  static SorvaneError error_in_thread(std::string t) { return text_kind(Kind::ErrorInThread, std::move(t)); }
  static SorvaneError index_builder_missing_argument(std::string name) {
    return text_kind(Kind::IndexBuilderMissingArgument, std::move(name));
  }
  static SorvaneError schema_error(std::string t) { return text_kind(Kind::SchemaError, std::move(t)); }
  static SorvaneError system_error(std::string t) { return text_kind(Kind::SystemError, std::move(t)); }
  static SorvaneError internal_error(std::string t) { return text_kind(Kind::InternalError, std::move(t)); }

  Kind kind() const { return kind_; }
  // The payload of the variant, or null for another variant.
  const AggregationError* aggregation_error() const { return std::get_if<AggregationError>(&payload_); }
  const OpenDirectoryError* open_directory_error() const { return std::get_if<OpenDirectoryError>(&payload_); }
  const OpenReadError* open_read_error() const { return std::get_if<OpenReadError>(&payload_); }
  const OpenWriteError* open_write_error() const { return std::get_if<OpenWriteError>(&payload_); }
  const LockError* lock_error() const;
  const std::optional<std::string>* lock_text() const;
  const IoError* io_error() const;
  const DataCorruption* data_corruption() const { return std::get_if<DataCorruption>(&payload_); }
  const Incompatibility* incompatibility() const { return std::get_if<Incompatibility>(&payload_); }
  const DeserializeError* deserialize_error() const { return std::get_if<DeserializeError>(&payload_); }
  // The text of the text-carrying variants (FieldNotFound ... InternalError).
  const std::string* text() const { return std::get_if<std::string>(&payload_); }

  std::string to_string() const;
  std::string debug() const;

 private:
  struct LockFailurePayload {
    LockError error;
    std::optional<std::string> text;
  };
  using Payload = std::variant<std::monostate, std::string, AggregationError, OpenDirectoryError,
                               OpenReadError, OpenWriteError, LockFailurePayload, SharedIoError,
                               DataCorruption, Incompatibility, DeserializeError>;
  SorvaneError(Kind k, Payload p) : kind_(k), payload_(std::move(p)) {}
  static SorvaneError text_kind(Kind k, std::string t) { return SorvaneError(k, std::move(t)); }

  Kind kind_;
  Payload payload_;
};

template <class T>
using Result = std::expected<T, SorvaneError>;

inline std::unexpected<SorvaneError> fail(SorvaneError e) { return std::unexpected(std::move(e)); }

// The whole of a slice; a read failure becomes the IoError variant.
Result<OwnedBytes> read_all_bytes(const FileSlice& slice);

}  // namespace sorvane
