// The pure parts of memory decay: day numbers of texts and the weights.
#include <arrow/api.h>
#include <gtest/gtest.h>

#include <cmath>

#include "fenwix/query/maintenance/reembed.h"

namespace fenwix::query::maintenance {
namespace {

TEST(Decay, TextDayNumbers) {
  const auto jan15 = text_day_number("2024-01-15");
  ASSERT_TRUE(jan15);
  EXPECT_EQ(*jan15, 19737);
  struct Case {
    const char* text;
    std::optional<std::int64_t> day;
  };
  const Case cases[] = {
      {"2024-01-15T10:30:00Z", 19737}, {"2024-01-15 23:59", 19737}, {"2024/01/15", 19737},
      {"1970-01-01", 0},               {"1969-12-31", -1},         {"2024-1-15 10:00", std::nullopt},
      {"2024-01-1", std::nullopt},     {"", std::nullopt},         {"abcd-01-15", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text_day_number(c.text), c.day) << c.text;
  }
}

std::shared_ptr<arrow::RecordBatch> batch_of(std::shared_ptr<arrow::Array> accessed,
                                             std::shared_ptr<arrow::Array> extra = nullptr) {
  arrow::FieldVector f{arrow::field("last_accessed_at", accessed->type())};
  arrow::ArrayVector c{accessed};
  if (extra) {
    f.push_back(arrow::field("recency_weight", extra->type()));
    c.push_back(extra);
  }
  f.push_back(arrow::field("n", arrow::int32()));
  arrow::Int32Builder n;
  for (std::int64_t i = 0; i < accessed->length(); ++i) (void)n.Append(static_cast<std::int32_t>(i));
  c.push_back(n.Finish().ValueOrDie());
  return arrow::RecordBatch::Make(arrow::schema(f), accessed->length(), c);
}

TEST(Decay, WeightsByTypeAndPlacement) {
  const std::int64_t today = 20000;
  // Microseconds with a zone: 10 days ago, a null, and the future.
  arrow::TimestampBuilder us(arrow::timestamp(arrow::TimeUnit::MICRO, "UTC"), arrow::default_memory_pool());
  (void)us.Append((today - 10) * 86400000000LL + 5);
  (void)us.AppendNull();
  (void)us.Append((today + 2) * 86400000000LL);
  arrow::DoubleBuilder old;
  for (int i = 0; i < 3; ++i) (void)old.Append(7.0);
  auto out = apply_recency_weights(*batch_of(us.Finish().ValueOrDie(), old.Finish().ValueOrDie()), today, 0.1f);
  ASSERT_TRUE(out) << out.error().to_string();
  // Replaced in place as non-nullable Float32.
  ASSERT_EQ((*out)->schema()->field(1)->name(), "recency_weight");
  EXPECT_TRUE((*out)->schema()->field(1)->type()->Equals(arrow::float32()));
  EXPECT_FALSE((*out)->schema()->field(1)->nullable());
  const auto& w = static_cast<const arrow::FloatArray&>(*(*out)->column(1));
  EXPECT_EQ(w.Value(0), std::exp(10.0f * -0.1f));
  EXPECT_EQ(w.Value(1), 1.0f);
  EXPECT_EQ(w.Value(2), 1.0f);

  // Nanoseconds without a zone, appended last when there is no such column.
  arrow::TimestampBuilder ns(arrow::timestamp(arrow::TimeUnit::NANO), arrow::default_memory_pool());
  (void)ns.Append((today - 1) * 86400000000000LL);
  auto appended = apply_recency_weights(*batch_of(ns.Finish().ValueOrDie()), today, 0.5f);
  ASSERT_TRUE(appended);
  EXPECT_EQ((*appended)->schema()->field((*appended)->num_columns() - 1)->name(), "recency_weight");

  // Other types are refused.
  arrow::Int64Builder i64;
  (void)i64.Append(1);
  auto refused = apply_recency_weights(*batch_of(i64.Finish().ValueOrDie()), today, 0.1f);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(),
            "catalog error: last_accessed_at must be Timestamp(Nanosecond/Microsecond) or Utf8");
}

TEST(Migration, StrategyNames) {
  EXPECT_EQ(parse_migration_strategy("atomic_replace").value(), MigrationStrategy::AtomicReplace);
  EXPECT_EQ(parse_migration_strategy("dual_write_then_cutover").value(), MigrationStrategy::DualWriteThenCutover);
  auto bad = parse_migration_strategy("Atomic_replace");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "unknown strategy 'Atomic_replace' — use atomic_replace or dual_write_then_cutover");
}

}  // namespace
}  // namespace fenwix::query::maintenance
