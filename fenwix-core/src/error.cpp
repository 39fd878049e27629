#include "fenwix/core/error.h"

#include <cstring>

#include <fmt/format.h>

namespace fenwix::core {

IoError IoError::from_errno(int err) { return IoError{err, std::strerror(err)}; }

std::string IoError::to_string() const {
  if (code == 0) return message;
  return fmt::format("{} (os error {})", message, code);
}

CoreError CoreError::unsupported_format_version(std::uint16_t v) {
  return {Kind::UnsupportedFormatVersion, Ints{v, 0}};
}
CoreError CoreError::footer_magic_mismatch(Magic found) { return {Kind::FooterMagicMismatch, found}; }
CoreError CoreError::parquet_magic_mismatch(Magic found) { return {Kind::ParquetMagicMismatch, found}; }
CoreError CoreError::positional_invariant(std::uint64_t rows, std::uint64_t nodes) {
  return {Kind::PositionalInvariant, Ints{rows, nodes}};
}
CoreError CoreError::dimension_mismatch(std::uint32_t expected, std::uint32_t got) {
  return {Kind::DimensionMismatch, Ints{expected, got}};
}
CoreError CoreError::embedding_model_mismatch(std::string tm, std::uint32_t td, std::string bm,
                                              std::uint32_t bd) {
  return {Kind::EmbeddingModelMismatch, Model{std::move(tm), td, std::move(bm), bd}};
}
CoreError CoreError::centroid_length_mismatch(std::uint32_t dim, std::uint64_t bytes) {
  return {Kind::CentroidLengthMismatch, Ints{dim, bytes}};
}
CoreError CoreError::not_fenwix_file() { return {Kind::NotFenwixFile, std::monostate{}}; }
CoreError CoreError::invalid_argument(std::string m) { return {Kind::InvalidArgument, std::move(m)}; }
CoreError CoreError::catalog(std::string m) { return {Kind::Catalog, std::move(m)}; }
CoreError CoreError::store(std::string m) { return {Kind::Store, std::move(m)}; }
CoreError CoreError::io(IoError e) { return {Kind::Io, std::move(e)}; }
CoreError CoreError::parquet(std::string m) { return {Kind::Parquet, std::move(m)}; }
CoreError CoreError::serialization(std::string m) { return {Kind::Serialization, std::move(m)}; }
CoreError CoreError::arrow(std::string m) { return {Kind::Arrow, std::move(m)}; }
CoreError CoreError::json(common::json::JsonError e) { return {Kind::Json, std::move(e)}; }
CoreError CoreError::fts(std::string m) { return {Kind::Fts, std::move(m)}; }

namespace {
std::string magic_list(const CoreError::Magic& m) {
  return fmt::format("[{}, {}, {}, {}]", m[0], m[1], m[2], m[3]);
}
}  // namespace

std::string CoreError::message() const {
  if (auto s = std::get_if<std::string>(&payload_)) return *s;
  if (auto e = std::get_if<IoError>(&payload_)) return e->to_string();
  if (auto e = std::get_if<common::json::JsonError>(&payload_)) return e->to_string();
  return to_string();
}

std::string CoreError::to_string() const {
  switch (kind_) {
    case Kind::UnsupportedFormatVersion:
      return fmt::format("unsupported format version: {}", std::get<Ints>(payload_).a);
    case Kind::FooterMagicMismatch:
      return "Fenwix footer magic mismatch: expected FNWX, got " + magic_list(std::get<Magic>(payload_));
    case Kind::ParquetMagicMismatch:
      return "Parquet footer magic mismatch: expected PAR1, got " + magic_list(std::get<Magic>(payload_));
    case Kind::PositionalInvariant: {
      auto& p = std::get<Ints>(payload_);
      return fmt::format("positional invariant violated: parquet rows {} != HNSW nodes {}", p.a, p.b);
    }
    case Kind::DimensionMismatch: {
      auto& p = std::get<Ints>(payload_);
      return fmt::format("vector dimension mismatch: expected {}, got {}", p.a, p.b);
    }
    case Kind::EmbeddingModelMismatch: {
      auto& p = std::get<Model>(payload_);
      return fmt::format("embedding model mismatch: table uses '{}' (dim={}), batch uses '{}' (dim={})",
                         p.table_model, p.table_dim, p.batch_model, p.batch_dim);
    }
    case Kind::CentroidLengthMismatch: {
      auto& p = std::get<Ints>(payload_);
      return fmt::format("centroid length mismatch: expected dim={}, got {} bytes", p.a, p.b);
    }
    case Kind::NotFenwixFile:
      return "file is not a valid Fenwix file (no FNWX trailer)";
    case Kind::InvalidArgument:
      return "invalid argument: " + std::get<std::string>(payload_);
    case Kind::Catalog:
      return "catalog error: " + std::get<std::string>(payload_);
    case Kind::Store:
      return "store error: " + std::get<std::string>(payload_);
    case Kind::Io:
      return "I/O error: " + std::get<IoError>(payload_).to_string();
    case Kind::Parquet:
      return "Parquet error: " + std::get<std::string>(payload_);
    case Kind::Serialization:
      return "index blob encoding error: " + std::get<std::string>(payload_);
    case Kind::Arrow:
      return "Arrow error: " + std::get<std::string>(payload_);
    case Kind::Json:
      return "JSON error: " + std::get<common::json::JsonError>(payload_).to_string();
    case Kind::Fts:
      return "FTS error: " + std::get<std::string>(payload_);
  }
  return "unknown error";
}

}  // namespace fenwix::core
