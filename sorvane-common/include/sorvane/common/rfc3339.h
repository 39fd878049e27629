#pragma once
// RFC 3339 date-times with an offset ("2020-01-01T01:00:00.5+01:00",
// "1970-01-01t00:00:00z") to and from the engine's date value (signed
// nanoseconds since the epoch, UTC).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sorvane {

// The whole text must be one date-time: four-digit year, month, day, 'T'
// (or 't'), hours, minutes, seconds (00-59), an optional fraction of one or
// more digits (digits past the ninth are dropped) and 'Z' (or 'z') or a
// numeric offset +hh:mm / -hh:mm. Days are checked against their month.
// Nothing for any other text and for instants outside the nanosecond range
// (about 1677-09-21 to 2262-04-11).
std::optional<int64_t> parse_rfc3339(std::string_view text);

// "2020-01-01T00:00:00Z", with ".fffffffff" when there are nanoseconds.
std::string format_rfc3339(int64_t nanos);

}  // namespace sorvane
