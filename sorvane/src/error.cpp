#include "sorvane/error.h"

#include <fmt/format.h>

#include "sorvane/common/debug_text.h"

namespace sorvane {

std::string DataCorruption::debug() const {
  std::string out = "Data corruption";
  if (filepath) out += fmt::format(" (in file `{}`)", debug_quote(*filepath));
  out += fmt::format(": {}.", comment);
  return out;
}

namespace {
const char* date_histogram_name(AggregationError::DateHistogramKind k) {
  using K = AggregationError::DateHistogramKind;
  switch (k) {
    case K::UnitNotRecognized: return "UnitNotRecognized";
    case K::NumberMissing: return "NumberMissing";
    case K::UnitMissing: return "UnitMissing";
    case K::InvalidOffset: return "InvalidOffset";
    case K::OutOfBounds: return "OutOfBounds";
  }
  return "";
}
}  // namespace

std::string AggregationError::to_string() const {
  switch (kind) {
    case Kind::InternalError: return fmt::format("InternalError: {}", debug_quote(text));
    case Kind::InvalidRequest: return fmt::format("InvalidRequest: {}", debug_quote(text));
    case Kind::DateHistogramParseError:
      return fmt::format("Date histogram parse error: {}({})", date_histogram_name(date_histogram_kind),
                         debug_quote(text));
    case Kind::MemoryExceeded:
      return fmt::format("Aborting aggregation because memory limit was exceeded. Limit: {}, Current: {}",
                         memory_limit.to_string(), memory_current.to_string());
    case Kind::BucketLimitExceeded:
      return fmt::format("Aborting aggregation because bucket limit was exceeded. Limit: {}, Current: {}",
                         bucket_limit, bucket_current);
  }
  return {};
}

std::string AggregationError::debug() const {
  switch (kind) {
    case Kind::InternalError: return fmt::format("InternalError({})", debug_quote(text));
    case Kind::InvalidRequest: return fmt::format("InvalidRequest({})", debug_quote(text));
    case Kind::DateHistogramParseError:
      return fmt::format("DateHistogramParseError({}({}))", date_histogram_name(date_histogram_kind),
                         debug_quote(text));
    case Kind::MemoryExceeded:
      return fmt::format("MemoryExceeded {{ limit: {}, current: {} }}", memory_limit.to_string(),
                         memory_current.to_string());
    case Kind::BucketLimitExceeded:
      return fmt::format("BucketLimitExceeded {{ limit: {}, current: {} }}", bucket_limit, bucket_current);
  }
  return {};
}

const char* value_type_name(ValueType t) {
  switch (t) {
    case ValueType::Null: return "Null";
    case ValueType::String: return "String";
    case ValueType::U64: return "U64";
    case ValueType::I64: return "I64";
    case ValueType::F64: return "F64";
    case ValueType::DateTime: return "DateTime";
    case ValueType::Facet: return "Facet";
    case ValueType::Bytes: return "Bytes";
    case ValueType::IpAddr: return "IpAddr";
    case ValueType::Bool: return "Bool";
    case ValueType::PreTokStr: return "PreTokStr";
    case ValueType::Array: return "Array";
    case ValueType::Object: return "Object";
    case ValueType::JSONObject: return "JSONObject";
  }
  return "";
}

std::string DeserializeError::to_string() const {
  switch (kind) {
    case Kind::UnsupportedType:
      return fmt::format("Unsupported Type: {} cannot be deserialized from the given visitor",
                         value_type_name(expected));
    case Kind::TypeMismatch:
      return fmt::format("Type Mismatch: Expected {} but found {}", value_type_name(expected),
                         value_type_name(actual));
    case Kind::CorruptedValue:
      return fmt::format("The value could not be read: {}", io_error ? io_error->display() : "");
    case Kind::Custom: return text;
  }
  return {};
}

std::string DeserializeError::debug() const {
  switch (kind) {
    case Kind::UnsupportedType: return fmt::format("UnsupportedType({})", value_type_name(expected));
    case Kind::TypeMismatch:
      return fmt::format("TypeMismatch {{ expected: {}, actual: {} }}", value_type_name(expected),
                         value_type_name(actual));
    case Kind::CorruptedValue:
      return fmt::format("CorruptedValue({})", io_error ? io_error->debug() : "None");
    case Kind::Custom: return fmt::format("Custom({})", debug_quote(text));
  }
  return {};
}

SorvaneError SorvaneError::lock_failure(LockError e, std::optional<std::string> text) {
  return SorvaneError(Kind::LockFailure, LockFailurePayload{std::move(e), std::move(text)});
}

const LockError* SorvaneError::lock_error() const {
  auto* p = std::get_if<LockFailurePayload>(&payload_);
  return p ? &p->error : nullptr;
}

const std::optional<std::string>* SorvaneError::lock_text() const {
  auto* p = std::get_if<LockFailurePayload>(&payload_);
  return p ? &p->text : nullptr;
}

const IoError* SorvaneError::io_error() const {
  auto* p = std::get_if<SharedIoError>(&payload_);
  return p ? p->get() : nullptr;
}

namespace {
std::string optional_debug(const std::optional<std::string>& t) {
  return t ? fmt::format("Some({})", debug_quote(*t)) : std::string("None");
}
}  // namespace

std::string SorvaneError::to_string() const {
  const std::string* t = text();
  switch (kind_) {
    case Kind::AggregationError: return aggregation_error()->to_string();
    case Kind::OpenDirectoryError:
      return fmt::format("Failed to open the directory: '{}'", open_directory_error()->debug());
    case Kind::OpenReadError: return fmt::format("Failed to open file for read: '{}'", open_read_error()->debug());
    case Kind::OpenWriteError:
      return fmt::format("Failed to open file for write: '{}'", open_write_error()->debug());
    case Kind::IndexAlreadyExists: return "Index already exists";
    case Kind::LockFailure:
      return fmt::format("Failed to acquire Lockfile: {}. {}", lock_error()->debug(), optional_debug(*lock_text()));
    case Kind::IoError: return fmt::format("An IO error occurred: '{}'", io_error()->display());
    case Kind::DataCorruption: return fmt::format("Data corrupted: '{}'", data_corruption()->debug());
    case Kind::Poisoned: return "A thread holding the locked panicked and poisoned the lock";
    case Kind::FieldNotFound: return fmt::format("The field does not exist: '{}'", *t);
    case Kind::InvalidArgument: return fmt::format("An invalid argument was passed: '{}'", *t);
    case Kind::ErrorInThread: return fmt::format("An error occurred in a thread: '{}'", *t);
    case Kind::IndexBuilderMissingArgument:
      return fmt::format("Missing required index builder argument when open/create index: '{}'", *t);
    case Kind::SchemaError: return fmt::format("Schema error: '{}'", *t);
    case Kind::SystemError: return fmt::format("System error.'{}'", *t);
    case Kind::IncompatibleIndex: return incompatibility()->to_string();
    case Kind::InternalError: return fmt::format("Internal error: '{}'", *t);
    case Kind::DeserializeError: return fmt::format("Deserialize error: {}", deserialize_error()->to_string());
  }
  return {};
}

std::string SorvaneError::debug() const {
  const std::string* t = text();
  switch (kind_) {
    case Kind::AggregationError: return fmt::format("AggregationError({})", aggregation_error()->debug());
    case Kind::OpenDirectoryError: return fmt::format("OpenDirectoryError({})", open_directory_error()->debug());
    case Kind::OpenReadError: return fmt::format("OpenReadError({})", open_read_error()->debug());
    case Kind::OpenWriteError: return fmt::format("OpenWriteError({})", open_write_error()->debug());
    case Kind::IndexAlreadyExists: return "IndexAlreadyExists";
    case Kind::LockFailure:
      return fmt::format("LockFailure({}, {})", lock_error()->debug(), optional_debug(*lock_text()));
    case Kind::IoError: return fmt::format("IoError({})", io_error()->debug());
    case Kind::DataCorruption: return fmt::format("DataCorruption({})", data_corruption()->debug());
    case Kind::Poisoned: return "Poisoned";
    case Kind::FieldNotFound: return fmt::format("FieldNotFound({})", debug_quote(*t));
    case Kind::InvalidArgument: return fmt::format("InvalidArgument({})", debug_quote(*t));
    case Kind::ErrorInThread: return fmt::format("ErrorInThread({})", debug_quote(*t));
    case Kind::IndexBuilderMissingArgument:
      return fmt::format("IndexBuilderMissingArgument({})", debug_quote(*t));
    case Kind::SchemaError: return fmt::format("SchemaError({})", debug_quote(*t));
    case Kind::SystemError: return fmt::format("SystemError({})", debug_quote(*t));
    case Kind::IncompatibleIndex: return fmt::format("IncompatibleIndex({})", incompatibility()->debug());
    case Kind::InternalError: return fmt::format("InternalError({})", debug_quote(*t));
    case Kind::DeserializeError: return fmt::format("DeserializeError({})", deserialize_error()->debug());
  }
  return {};
}

Result<OwnedBytes> read_all_bytes(const FileSlice& slice) {
  auto r = slice.read_bytes();
  if (!r) return fail(SorvaneError(std::move(r).error()));
  return std::move(*r);
}

}  // namespace sorvane
