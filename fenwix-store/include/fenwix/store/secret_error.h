// SecretError: the error of the secret-reference provider through which the
// REST catalog obtains its OAuth2 client secret. Its text is the variant's
// template filled with the payload; the catalog reports it as
// CoreError::Catalog "secret provider: {text}".
#pragma once

#include <string>
#include <variant>

#include "fenwix/core/error.h"

namespace fenwix::store {

class SecretError {
 public:
  enum class Kind { InvalidReference = 0, ProviderNotEnabled = 1, Io = 2, ResponseParse = 3, Request = 4 };

  // "invalid secret reference: {}"
  static SecretError invalid_reference(std::string message);
  // "secret provider is not enabled: {}"
  static SecretError provider_not_enabled(std::string what);
  // "secret I/O failed: {}" with the I/O error's own text
  static SecretError io(core::IoError error);
  // "secret response could not be parsed: {}"
  static SecretError response_parse(std::string message);
  // "secret provider request failed: {}"
  static SecretError request(std::string message);

  Kind kind() const { return kind_; }
  std::string to_string() const;

 private:
  SecretError(Kind k, std::variant<std::string, core::IoError> p) : kind_(k), payload_(std::move(p)) {}
  Kind kind_;
  std::variant<std::string, core::IoError> payload_;
};

}  // namespace fenwix::store
