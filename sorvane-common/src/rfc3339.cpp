#include "sorvane/common/rfc3339.h"

#include <fmt/format.h>

namespace sorvane {

namespace {

// Days from 1970-01-01 of a proleptic Gregorian date.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

struct Civil {
  int64_t y;
  unsigned m, d;
};

Civil civil_from_days(int64_t z) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {static_cast<int64_t>(yoe) + era * 400 + (m <= 2), m, d};
}

bool leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned days_in_month(int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap(y) ? 29 : kDays[m - 1];
}

class Cursor {
 public:
  explicit Cursor(std::string_view t) : t_(t) {}
  // Exactly n decimal digits.
  std::optional<unsigned> digits(size_t n) {
    if (t_.size() - pos_ < n) return std::nullopt;
    unsigned v = 0;
    for (size_t i = 0; i < n; ++i) {
      const char c = t_[pos_ + i];
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + static_cast<unsigned>(c - '0');
    }
    pos_ += n;
    return v;
  }
  bool take(char c) {
    if (pos_ < t_.size() && t_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  bool at_end() const { return pos_ == t_.size(); }
  char peek() const { return pos_ < t_.size() ? t_[pos_] : '\0'; }
  void skip() { ++pos_; }

 private:
  std::string_view t_;
  size_t pos_ = 0;
};

}  // namespace

std::optional<int64_t> parse_rfc3339(std::string_view text) {
  Cursor c(text);
  const auto year = c.digits(4);
  if (!year || !c.take('-')) return std::nullopt;
  const auto month = c.digits(2);
  if (!month || *month < 1 || *month > 12 || !c.take('-')) return std::nullopt;
  const auto day = c.digits(2);
  if (!day || *day < 1 || *day > days_in_month(*year, *month)) return std::nullopt;
  if (!c.take('T') && !c.take('t')) return std::nullopt;
  const auto hour = c.digits(2);
  if (!hour || *hour > 23 || !c.take(':')) return std::nullopt;
  const auto minute = c.digits(2);
  if (!minute || *minute > 59 || !c.take(':')) return std::nullopt;
  const auto second = c.digits(2);
  if (!second || *second > 59) return std::nullopt;
  int64_t nanos = 0;
  if (c.take('.')) {
    int n = 0;
    while (c.peek() >= '0' && c.peek() <= '9') {
      if (n < 9) nanos = nanos * 10 + (c.peek() - '0');
      ++n;
      c.skip();
    }
    if (n == 0) return std::nullopt;
    for (int i = n; i < 9; ++i) nanos *= 10;
  }
  int64_t offset = 0;
  if (!c.take('Z') && !c.take('z')) {
    int sign = 0;
    if (c.take('+')) {
      sign = 1;
    } else if (c.take('-')) {
      sign = -1;
    } else {
      return std::nullopt;
    }
    const auto oh = c.digits(2);
    if (!oh || *oh > 23 || !c.take(':')) return std::nullopt;
    const auto om = c.digits(2);
    if (!om || *om > 59) return std::nullopt;
    offset = sign * (static_cast<int64_t>(*oh) * 3600 + *om * 60);
  }
  if (!c.at_end()) return std::nullopt;
  const int64_t seconds = days_from_civil(*year, *month, *day) * 86400 + *hour * 3600 +
                          *minute * 60 + *second - offset;
  // At most about 3e11 seconds here, so the product fits 128 bits easily.
  __extension__ const __int128 total = static_cast<__int128>(seconds) * 1'000'000'000 + nanos;
  if (total < INT64_MIN || total > INT64_MAX) return std::nullopt;
  return static_cast<int64_t>(total);
}

std::string format_rfc3339(int64_t nanos) {
  int64_t secs = nanos / 1'000'000'000;
  int64_t frac = nanos % 1'000'000'000;
  if (frac < 0) {
    frac += 1'000'000'000;
    --secs;
  }
  int64_t days = secs / 86400;
  int64_t tod = secs % 86400;
  if (tod < 0) {
    tod += 86400;
    --days;
  }
  const Civil cv = civil_from_days(days);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", cv.y, cv.m, cv.d, tod / 3600,
                                tod / 60 % 60, tod % 60);
  if (frac) out += fmt::format(".{:09}", frac);
  out += 'Z';
  return out;
}

}  // namespace sorvane
