#include "fenwix/core/error.h"

#include <cerrno>
#include <cstring>

#include <gtest/gtest.h>

namespace fenwix::core {
namespace {

TEST(CoreError, TextsRenderExactly) {
  struct Case {
    CoreError error;
    CoreError::Kind kind;
    std::string text;
  };
  const Case cases[] = {
      {CoreError::unsupported_format_version(2), CoreError::Kind::UnsupportedFormatVersion,
       "unsupported format version: 2"},
      {CoreError::unsupported_format_version(65535), CoreError::Kind::UnsupportedFormatVersion,
       "unsupported format version: 65535"},
      {CoreError::footer_magic_mismatch({0, 0, 0, 0}), CoreError::Kind::FooterMagicMismatch,
       "Fenwix footer magic mismatch: expected FNWX, got [0, 0, 0, 0]"},
      {CoreError::footer_magic_mismatch({0, 1, 2, 255}), CoreError::Kind::FooterMagicMismatch,
       "Fenwix footer magic mismatch: expected FNWX, got [0, 1, 2, 255]"},
      {CoreError::parquet_magic_mismatch({'P', 'A', 'R', '0'}), CoreError::Kind::ParquetMagicMismatch,
       "Parquet footer magic mismatch: expected PAR1, got [80, 65, 82, 48]"},
      {CoreError::positional_invariant(10, 9), CoreError::Kind::PositionalInvariant,
       "positional invariant violated: parquet rows 10 != HNSW nodes 9"},
      {CoreError::dimension_mismatch(768, 384), CoreError::Kind::DimensionMismatch,
       "vector dimension mismatch: expected 768, got 384"},
      {CoreError::embedding_model_mismatch("a", 4, "b", 8), CoreError::Kind::EmbeddingModelMismatch,
       "embedding model mismatch: table uses 'a' (dim=4), batch uses 'b' (dim=8)"},
      {CoreError::embedding_model_mismatch("", 4, "", 8), CoreError::Kind::EmbeddingModelMismatch,
       "embedding model mismatch: table uses '' (dim=4), batch uses '' (dim=8)"},
      {CoreError::centroid_length_mismatch(128, 100), CoreError::Kind::CentroidLengthMismatch,
       "centroid length mismatch: expected dim=128, got 100 bytes"},
      {CoreError::not_fenwix_file(), CoreError::Kind::NotFenwixFile,
       "file is not a valid Fenwix file (no FNWX trailer)"},
      {CoreError::invalid_argument("x"), CoreError::Kind::InvalidArgument, "invalid argument: x"},
      {CoreError::invalid_argument(""), CoreError::Kind::InvalidArgument, "invalid argument: "},
      {CoreError::catalog("c"), CoreError::Kind::Catalog, "catalog error: c"},
      {CoreError::store("s"), CoreError::Kind::Store, "store error: s"},
      {CoreError::io(IoError{0, "plain"}), CoreError::Kind::Io, "I/O error: plain"},
      {CoreError::parquet("p"), CoreError::Kind::Parquet, "Parquet error: p"},
      {CoreError::serialization("bad"), CoreError::Kind::Serialization,
       "index blob encoding error: bad"},
      {CoreError::arrow("a"), CoreError::Kind::Arrow, "Arrow error: a"},
      {CoreError::json({"expected value", 3, 7}), CoreError::Kind::Json,
       "JSON error: expected value at line 3 column 7"},
      {CoreError::json({"no position", 0, 0}), CoreError::Kind::Json, "JSON error: no position"},
      {CoreError::fts("f"), CoreError::Kind::Fts, "FTS error: f"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.to_string(), c.text);
    EXPECT_EQ(c.error.kind(), c.kind) << c.text;
  }
}

TEST(CoreError, OsErrorsCarryDescriptionAndCode) {
  auto e = CoreError::io_errno(ENOENT);
  EXPECT_EQ(e.to_string(), std::string("I/O error: ") + std::strerror(ENOENT) + " (os error 2)");
  ASSERT_NE(e.io_error(), nullptr);
  EXPECT_EQ(e.io_error()->code, ENOENT);
}

}  // namespace
}  // namespace fenwix::core
