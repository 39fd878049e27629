#include "sorvane/directory/error.h"

#include <fmt/format.h>

#include "sorvane/common/debug_text.h"

namespace sorvane {

namespace {
std::string io_debug(const SharedIoError& e) { return e ? e->debug() : "None"; }
}  // namespace

std::string Version::debug() const {
  return fmt::format("Version {{ major: {}, minor: {}, patch: {}, index_format_version: {} }}", major,
                     minor, patch, index_format_version);
}

std::string Incompatibility::to_string() const {
  if (kind == Kind::IndexMismatch) {
    return fmt::format(
        "Library version: {}, index version: {}. Change sorvane to a version compatible with index "
        "format {} (e.g. {}.{}.x) and rebuild your project.",
        library_version.index_format_version, index_version.index_format_version,
        index_version.index_format_version, index_version.major, index_version.minor);
  }
  return fmt::format(
      "Library was compiled with {} compression, index was compressed with {}. Rebuild the library "
      "with {} compression",
      debug_quote(library_compression_format), debug_quote(index_compression_format),
      debug_quote(index_compression_format));
}

std::string Incompatibility::debug() const {
  if (kind == Kind::IndexMismatch) {
    return fmt::format("IndexMismatch {{ library_version: {}, index_version: {} }}",
                       library_version.debug(), index_version.debug());
  }
  return fmt::format("CompressionMismatch {{ library_compression_format: {}, index_compression_format: {} }}",
                     debug_quote(library_compression_format), debug_quote(index_compression_format));
}

std::string OpenReadError::to_string() const {
  switch (kind) {
    case Kind::FileDoesNotExist: return fmt::format("Files does not exist: {}", debug_quote(filepath));
    case Kind::IoError:
      return fmt::format("IoError: '{}' happened while opening the following file for Read: {}.",
                         io_debug(io_error), debug_quote(filepath));
    case Kind::IncompatibleIndex:
      return fmt::format("Index version unsupported: {}",
                         incompatibility ? incompatibility->to_string() : std::string());
  }
  return {};
}

std::string OpenReadError::debug() const {
  switch (kind) {
    case Kind::FileDoesNotExist: return fmt::format("FileDoesNotExist({})", debug_quote(filepath));
    case Kind::IoError:
      return fmt::format("IoError {{ io_error: {}, filepath: {} }}", io_debug(io_error), debug_quote(filepath));
    case Kind::IncompatibleIndex:
      return fmt::format("IncompatibleIndex({})", incompatibility ? incompatibility->debug() : std::string());
  }
  return {};
}

std::string OpenWriteError::debug() const {
  if (kind == Kind::FileAlreadyExists) return fmt::format("FileAlreadyExists({})", debug_quote(filepath));
  return fmt::format("IoError {{ io_error: {}, filepath: {} }}", io_debug(io_error), debug_quote(filepath));
}

std::string DeleteError::debug() const {
  if (kind == Kind::FileDoesNotExist) return fmt::format("FileDoesNotExist({})", debug_quote(filepath));
  return fmt::format("IoError {{ io_error: {}, filepath: {} }}", io_debug(io_error), debug_quote(filepath));
}

std::string LockError::debug() const {
  if (kind == Kind::LockBusy) return "LockBusy";
  return fmt::format("IoError({})", io_debug(io_error));
}

std::string OpenDirectoryError::debug() const {
  switch (kind) {
    case Kind::DoesNotExist: return fmt::format("DoesNotExist({})", debug_quote(directory_path));
    case Kind::NotADirectory: return fmt::format("NotADirectory({})", debug_quote(directory_path));
    case Kind::FailedToCreateTempDir: return fmt::format("FailedToCreateTempDir({})", io_debug(io_error));
    case Kind::IoError:
      return fmt::format("IoError {{ io_error: {}, directory_path: {} }}", io_debug(io_error),
                         debug_quote(directory_path));
  }
  return {};
}

}  // namespace sorvane
