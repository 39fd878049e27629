#pragma once
// The directory layer's error values. Each has a debug text in the
// structural form (Variant, Variant("path"), Variant { field: value }) with
// strings quoted by debug_quote; OpenReadError also has a display text.
// I/O errors inside are shared handles, so copies never copy them.
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "sorvane/common/io_error.h"
#include "sorvane/version.h"

namespace sorvane {

using SharedIoError = std::shared_ptr<const IoError>;
inline SharedIoError share(IoError e) { return std::make_shared<const IoError>(std::move(e)); }

// Why an index cannot be read by this library.
struct Incompatibility {
  enum class Kind { IndexMismatch, CompressionMismatch };
  Kind kind = Kind::IndexMismatch;
  Version library_version;  // IndexMismatch
  Version index_version;
  std::string library_compression_format;  // CompressionMismatch
  std::string index_compression_format;

  static Incompatibility index_mismatch(Version library, Version index) {
    return {Kind::IndexMismatch, library, index, {}, {}};
  }
  static Incompatibility compression_mismatch(std::string library, std::string index) {
    return {Kind::CompressionMismatch, {}, {}, std::move(library), std::move(index)};
  }
  // The advice text shown to users.
  std::string to_string() const;
  std::string debug() const;
};

struct OpenReadError {
  enum class Kind { FileDoesNotExist, IoError, IncompatibleIndex };
  Kind kind = Kind::FileDoesNotExist;
  std::string filepath;
  SharedIoError io_error;                          // IoError
  std::optional<Incompatibility> incompatibility;  // IncompatibleIndex

  static OpenReadError file_does_not_exist(std::string path) {
    return {Kind::FileDoesNotExist, std::move(path), nullptr, std::nullopt};
  }
  static OpenReadError io(IoError e, std::string path) {
    return {Kind::IoError, std::move(path), share(std::move(e)), std::nullopt};
  }
  static OpenReadError incompatible_index(Incompatibility i) {
    return {Kind::IncompatibleIndex, {}, nullptr, std::move(i)};
  }
  std::string to_string() const;
  std::string debug() const;
};

struct OpenWriteError {
  enum class Kind { FileAlreadyExists, IoError };
  Kind kind = Kind::FileAlreadyExists;
  std::string filepath;
  SharedIoError io_error;

  static OpenWriteError file_already_exists(std::string path) {
    return {Kind::FileAlreadyExists, std::move(path), nullptr};
  }
  static OpenWriteError io(IoError e, std::string path) {
    return {Kind::IoError, std::move(path), share(std::move(e))};
  }
  std::string debug() const;
};

struct DeleteError {
  enum class Kind { FileDoesNotExist, IoError };
  Kind kind = Kind::FileDoesNotExist;
  std::string filepath;
  SharedIoError io_error;

  static DeleteError file_does_not_exist(std::string path) {
    return {Kind::FileDoesNotExist, std::move(path), nullptr};
  }
  static DeleteError io(IoError e, std::string path) {
    return {Kind::IoError, std::move(path), share(std::move(e))};
  }
  std::string debug() const;
};

struct LockError {
  enum class Kind { LockBusy, IoError };
  Kind kind = Kind::LockBusy;
  SharedIoError io_error;

  static LockError busy() { return {Kind::LockBusy, nullptr}; }
  static LockError io(IoError e) { return {Kind::IoError, share(std::move(e))}; }
  std::string debug() const;
};

// File-system directories only; nothing in this system produces it.
struct OpenDirectoryError {
  enum class Kind { DoesNotExist, NotADirectory, FailedToCreateTempDir, IoError };
  Kind kind = Kind::DoesNotExist;
  std::string directory_path;
  SharedIoError io_error;
  std::string debug() const;
};

}  // namespace sorvane
