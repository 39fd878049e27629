// CoreError: the one error value of the table layer's own code, and
// Result<T> = std::expected<T, CoreError>. The text (to_string) is exactly the
// message a user sees; no file or wire format stores a CoreError.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <system_error>
#include <utility>
#include <variant>

#include "common/json_error.h"

namespace fenwix::core {

// An I/O failure: an operating-system error code (renders as
// "{description} (os error {code})") or, with code 0, a plain message.
struct IoError {
  int code = 0;
  std::string message;

  static IoError from_errno(int err);
  std::string to_string() const;
};

class CoreError {
 public:
  enum class Kind : std::uint8_t {
    UnsupportedFormatVersion = 0,
    FooterMagicMismatch = 1,
    ParquetMagicMismatch = 2,
    PositionalInvariant = 3,
    DimensionMismatch = 4,
    EmbeddingModelMismatch = 5,
    CentroidLengthMismatch = 6,
    NotFenwixFile = 7,
    InvalidArgument = 8,
    Catalog = 9,
    Store = 10,
    Io = 11,
    Parquet = 12,
    Serialization = 13,
    Arrow = 14,
    Json = 15,
    Fts = 16,
  };

  using Magic = std::array<std::uint8_t, 4>;

  static CoreError unsupported_format_version(std::uint16_t version);
  static CoreError footer_magic_mismatch(Magic found);
  static CoreError parquet_magic_mismatch(Magic found);
  static CoreError positional_invariant(std::uint64_t parquet_rows, std::uint64_t hnsw_nodes);
  static CoreError dimension_mismatch(std::uint32_t expected, std::uint32_t got);
  static CoreError embedding_model_mismatch(std::string table_model, std::uint32_t table_dim,
                                            std::string batch_model, std::uint32_t batch_dim);
  static CoreError centroid_length_mismatch(std::uint32_t dim, std::uint64_t bytes);
  static CoreError not_fenwix_file();
  static CoreError invalid_argument(std::string message);
  static CoreError catalog(std::string message);
  static CoreError store(std::string message);
  static CoreError io(IoError error);
  static CoreError io_errno(int err) { return io(IoError::from_errno(err)); }
  static CoreError parquet(std::string message);
  static CoreError serialization(std::string message);
  static CoreError arrow(std::string message);
  static CoreError json(common::json::JsonError error);
  static CoreError fts(std::string message);

  Kind kind() const { return kind_; }
  bool is(Kind k) const { return kind_ == k; }

  // The message of the string variants (and of Io/Json: their own text); for
  // the structured variants the full text.
  std::string message() const;

  // The user-visible text.
  std::string to_string() const;

  const IoError* io_error() const { return std::get_if<IoError>(&payload_); }
  const common::json::JsonError* json_error() const {
    return std::get_if<common::json::JsonError>(&payload_);
  }

 private:
  struct Ints {
    std::uint64_t a = 0, b = 0;
  };
  struct Model {
    std::string table_model;
    std::uint32_t table_dim;
    std::string batch_model;
    std::uint32_t batch_dim;
  };
  using Payload = std::variant<std::monostate, Ints, Magic, Model, std::string, IoError,
                               common::json::JsonError>;

  CoreError(Kind kind, Payload payload) : kind_(kind), payload_(std::move(payload)) {}

  Kind kind_;
  Payload payload_;
};

template <class T>
using Result = std::expected<T, CoreError>;

using Status = Result<void>;

inline std::unexpected<CoreError> fail(CoreError e) { return std::unexpected(std::move(e)); }

}  // namespace fenwix::core

namespace fenwix {
using core::CoreError;
using core::Result;
using core::Status;
}  // namespace fenwix

// Evaluates a Result expression; on error returns the error from the enclosing
// function (which must return a Result).
#define FX_CONCAT_INNER(a, b) a##b
#define FX_CONCAT(a, b) FX_CONCAT_INNER(a, b)
#define FX_TRY(expr)                                                          \
  do {                                                                        \
    auto&& _fx_r = (expr);                                                    \
    if (!_fx_r) return ::std::unexpected(std::move(_fx_r).error());           \
  } while (0)
#define FX_ASSIGN_OR_RETURN_IMPL(tmp, lhs, expr)                              \
  auto tmp = (expr);                                                          \
  if (!tmp) return ::std::unexpected(std::move(tmp).error());                 \
  lhs = std::move(*tmp)
#define FX_ASSIGN_OR_RETURN(lhs, expr) \
  FX_ASSIGN_OR_RETURN_IMPL(FX_CONCAT(_fx_tmp_, __LINE__), lhs, expr)
