#include "fenwix/store/secret_error.h"

namespace fenwix::store {

SecretError SecretError::invalid_reference(std::string m) { return {Kind::InvalidReference, std::move(m)}; }
SecretError SecretError::provider_not_enabled(std::string m) {
  return {Kind::ProviderNotEnabled, std::move(m)};
}
SecretError SecretError::io(core::IoError e) { return {Kind::Io, std::move(e)}; }
SecretError SecretError::response_parse(std::string m) { return {Kind::ResponseParse, std::move(m)}; }
SecretError SecretError::request(std::string m) { return {Kind::Request, std::move(m)}; }

std::string SecretError::to_string() const {
  std::string payload = kind_ == Kind::Io ? std::get<core::IoError>(payload_).to_string()
                                          : std::get<std::string>(payload_);
  switch (kind_) {
    case Kind::InvalidReference:
      return "invalid secret reference: " + payload;
    case Kind::ProviderNotEnabled:
      return "secret provider is not enabled: " + payload;
    case Kind::Io:
      return "secret I/O failed: " + payload;
    case Kind::ResponseParse:
      return "secret response could not be parsed: " + payload;
    case Kind::Request:
      return "secret provider request failed: " + payload;
  }
  return payload;
}

}  // namespace fenwix::store
