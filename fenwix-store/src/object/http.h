// The object-store clients name the shared HTTP layer from their own
// namespace.
#pragma once

#include "fenwix/store/http_client.h"

namespace fenwix::store::detail {

using store::HttpClient;
using store::HttpRequest;
using store::HttpResponse;
using store::retryable_status;
using store::TransportError;

}  // namespace fenwix::store::detail
