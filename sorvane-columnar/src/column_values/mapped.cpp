// The code and coercion views.
#include "sorvane/columnar/column_values/mapped.h"

#include <cmath>
#include <limits>
#include <optional>

#include "sorvane/columnar/column_values/monotonic.h"

namespace sorvane::columnar {

namespace {

// Conv: To forward(From); std::optional<ValueRange<From>> backward(ValueRange<To>).
template <class From, class To, class Conv>
class MappedColumnValues final : public ColumnValues<To> {
 public:
  explicit MappedColumnValues(std::shared_ptr<const ColumnValues<From>> inner)
      : inner_(std::move(inner)) {}

  ColumnValuesKind kind() const override { return ColumnValuesKind::Mapped; }
  To get_val(uint32_t row) const override { return Conv::forward(inner_->get_val(row)); }

  void get_row_ids_for_value_range(ValueRange<To> range, RowRange rows,
                                   std::vector<uint32_t>& out) const override {
    const std::optional<ValueRange<From>> inner_range = Conv::backward(range);
    if (!inner_range) {
      out.clear();
      return;
    }
    inner_->get_row_ids_for_value_range(*inner_range, rows, out);
  }

  To min_value() const override { return Conv::forward(inner_->min_value()); }
  To max_value() const override { return Conv::forward(inner_->max_value()); }
  uint32_t num_vals() const override { return inner_->num_vals(); }

  std::unique_ptr<ValueIter<To>> iter() const override {
    return std::make_unique<Iter>(inner_->iter());
  }

 private:
  class Iter final : public ValueIter<To> {
   public:
    explicit Iter(std::unique_ptr<ValueIter<From>> inner) : inner_(std::move(inner)) {}
    std::optional<To> next() override {
      auto v = inner_->next();
      if (!v) return std::nullopt;
      return Conv::forward(*v);
    }
    size_t remaining() const override { return inner_->remaining(); }
    void skip(size_t n) override { inner_->skip(n); }

   private:
    std::unique_ptr<ValueIter<From>> inner_;
  };

  std::shared_ptr<const ColumnValues<From>> inner_;
};

template <class From>
struct CodeConv {
  static uint64_t forward(From v) { return to_ordered_u64<From>(v); }
  static std::optional<ValueRange<From>> backward(ValueRange<uint64_t> r) {
    if (r.low > r.high) return std::nullopt;
    return ValueRange<From>{from_ordered_u64<From>(r.low), from_ordered_u64<From>(r.high)};
  }
};

// Bool codes are 0 and 1 only: a low bound of 2 or more matches nothing.
struct BoolCodeConv {
  static uint64_t forward(bool v) { return v ? 1 : 0; }
  static std::optional<ValueRange<bool>> backward(ValueRange<uint64_t> r) {
    if (r.low > r.high || r.low > 1) return std::nullopt;
    return ValueRange<bool>{r.low == 1, r.high != 0};
  }
};

constexpr double kTwo63 = 9223372036854775808.0;
constexpr double kTwo64 = 18446744073709551616.0;

struct I64ToF64 {
  static double forward(int64_t v) { return static_cast<double>(v); }
  static std::optional<ValueRange<int64_t>> backward(ValueRange<double> r) {
    if (std::isnan(r.low) || std::isnan(r.high)) return std::nullopt;
    const double lo = std::ceil(r.low);
    const double hi = std::floor(r.high);
    if (lo >= kTwo63 || hi < -kTwo63 || lo > hi) return std::nullopt;
    const int64_t l = lo < -kTwo63 ? std::numeric_limits<int64_t>::min() : static_cast<int64_t>(lo);
    const int64_t h = hi >= kTwo63 ? std::numeric_limits<int64_t>::max() : static_cast<int64_t>(hi);
    return ValueRange<int64_t>{l, h};
  }
};

struct U64ToF64 {
  static double forward(uint64_t v) { return static_cast<double>(v); }
  static std::optional<ValueRange<uint64_t>> backward(ValueRange<double> r) {
    if (std::isnan(r.low) || std::isnan(r.high)) return std::nullopt;
    const double lo = std::ceil(r.low);
    const double hi = std::floor(r.high);
    if (lo >= kTwo64 || hi < 0.0 || lo > hi) return std::nullopt;
    const uint64_t l = lo <= 0.0 ? 0 : static_cast<uint64_t>(lo);
    const uint64_t h = hi >= kTwo64 ? std::numeric_limits<uint64_t>::max() : static_cast<uint64_t>(hi);
    return ValueRange<uint64_t>{l, h};
  }
};

// The inner u64 values are at most 2^63 - 1: a negative low bound is 0, a
// negative high bound matches nothing.
struct U64ToI64 {
  static int64_t forward(uint64_t v) { return static_cast<int64_t>(v); }
  static std::optional<ValueRange<uint64_t>> backward(ValueRange<int64_t> r) {
    if (r.low > r.high || r.high < 0) return std::nullopt;
    return ValueRange<uint64_t>{r.low < 0 ? 0 : static_cast<uint64_t>(r.low),
                                static_cast<uint64_t>(r.high)};
  }
};

// The inner i64 values are not negative: bounds above 2^63 - 1 are clamped
// (high) or match nothing (low).
struct I64ToU64 {
  static uint64_t forward(int64_t v) { return static_cast<uint64_t>(v); }
  static std::optional<ValueRange<int64_t>> backward(ValueRange<uint64_t> r) {
    constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    if (r.low > r.high || r.low > kMax) return std::nullopt;
    return ValueRange<int64_t>{static_cast<int64_t>(r.low),
                               static_cast<int64_t>(std::min(r.high, kMax))};
  }
};

template <class From, class To, class Conv>
std::shared_ptr<const ColumnValues<To>> make(std::shared_ptr<const ColumnValues<From>> inner) {
  return std::make_shared<MappedColumnValues<From, To, Conv>>(std::move(inner));
}

}  // namespace

std::shared_ptr<const ColumnValues<uint64_t>> to_u64_code_view(
    std::shared_ptr<const ColumnValues<bool>> inner) {
  return make<bool, uint64_t, BoolCodeConv>(std::move(inner));
}
std::shared_ptr<const ColumnValues<uint64_t>> to_u64_code_view(
    std::shared_ptr<const ColumnValues<int64_t>> inner) {
  return make<int64_t, uint64_t, CodeConv<int64_t>>(std::move(inner));
}
std::shared_ptr<const ColumnValues<uint64_t>> to_u64_code_view(
    std::shared_ptr<const ColumnValues<DateTime>> inner) {
  return make<DateTime, uint64_t, CodeConv<DateTime>>(std::move(inner));
}
std::shared_ptr<const ColumnValues<uint64_t>> to_u64_code_view(
    std::shared_ptr<const ColumnValues<double>> inner) {
  return make<double, uint64_t, CodeConv<double>>(std::move(inner));
}
std::shared_ptr<const ColumnValues<uint64_t>> to_u64_code_view(
    std::shared_ptr<const ColumnValues<uint64_t>> inner) {
  return inner;
}

std::shared_ptr<const ColumnValues<double>> coerce_i64_to_f64(
    std::shared_ptr<const ColumnValues<int64_t>> inner) {
  return make<int64_t, double, I64ToF64>(std::move(inner));
}
std::shared_ptr<const ColumnValues<double>> coerce_u64_to_f64(
    std::shared_ptr<const ColumnValues<uint64_t>> inner) {
  return make<uint64_t, double, U64ToF64>(std::move(inner));
}
std::shared_ptr<const ColumnValues<int64_t>> coerce_u64_to_i64(
    std::shared_ptr<const ColumnValues<uint64_t>> inner) {
  return make<uint64_t, int64_t, U64ToI64>(std::move(inner));
}
std::shared_ptr<const ColumnValues<uint64_t>> coerce_i64_to_u64(
    std::shared_ptr<const ColumnValues<int64_t>> inner) {
  return make<int64_t, uint64_t, I64ToU64>(std::move(inner));
}

}  // namespace sorvane::columnar
