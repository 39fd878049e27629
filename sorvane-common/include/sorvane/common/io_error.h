#pragma once
// The I/O error of the engine's readers and writers: a kind and a message,
// in the manner of an operating-system error. The storage formats report
// with it; the engine wraps it in its own error type.
#include <expected>
#include <string>
#include <utility>

namespace sorvane {

enum class IoErrorKind {
  NotFound,
  InvalidData,
  InvalidInput,
  UnexpectedEof,
  Other,
};

struct IoError {
  IoErrorKind kind = IoErrorKind::Other;
  std::string message;

  IoError() = default;
  IoError(IoErrorKind k, std::string m) : kind(k), message(std::move(m)) {}

  // Display text: the message itself.
  const std::string& display() const { return message; }
  // Debug text: Custom { kind: InvalidData, error: "..." }.
  std::string debug() const;
};

const char* io_error_kind_name(IoErrorKind kind);

template <class T>
using IoResult = std::expected<T, IoError>;

inline std::unexpected<IoError> io_error(IoErrorKind kind, std::string message) {
  return std::unexpected(IoError(kind, std::move(message)));
}

}  // namespace sorvane
