// Choosing and writing a u64 codec; opening u64 value blocks as typed
// columns.
#include "u64_based/codecs.h"
#include "u64_based/estimators.h"

namespace sorvane::columnar {

std::unique_ptr<ColumnCodecEstimator> ColumnCodecEstimator::create(CodecType type) {
  switch (type) {
    case CodecType::Bitpacked:
      return std::make_unique<detail::BitpackedEstimator>();
    case CodecType::Linear:
      return std::make_unique<detail::LinearEstimator>();
    case CodecType::BlockwiseLinear:
      return std::make_unique<detail::BlockwiseLinearEstimator>();
  }
  FX_PANIC("unknown codec type {}", static_cast<int>(type));
}

IoResult<void> serialize_u64_based_column_values(const ValueSource<uint64_t>& values,
                                                 std::span<const CodecType> candidates,
                                                 ByteWriter& out) {
  std::vector<std::unique_ptr<ColumnCodecEstimator>> estimators;
  for (CodecType t : candidates) estimators.push_back(ColumnCodecEstimator::create(t));
  StatsCollector collector;
  uint64_t count = 0;
  values.for_each_run([&](std::span<const uint64_t> run) {
    count += run.size();
    for (uint64_t v : run) {
      collector.collect(v);
      for (auto& e : estimators) e->collect(v);
    }
  });
  // Row counts are 32-bit in the format: refuse rather than wrap.
  if (count > 0xFFFFFFFFu)
    return io_error(IoErrorKind::InvalidInput, "Too many values for one column");
  for (auto& e : estimators) e->finalize();
  const ColumnStats stats = collector.stats();
  std::optional<size_t> best;
  uint64_t best_size = 0;
  for (size_t i = 0; i < estimators.size(); ++i) {
    const auto est = estimators[i]->estimate(stats);
    if (est && (!best || *est < best_size)) {
      best = i;
      best_size = *est;
    }
  }
  if (!best) return io_error(IoErrorKind::InvalidData, "No available applicable codec.");
  const uint8_t code = static_cast<uint8_t>(candidates[*best]);
  if (auto r = out.write_all(std::span<const uint8_t>(&code, 1)); !r) return r;
  return estimators[*best]->serialize(stats, values, out);
}

namespace {

template <class Codec, class T>
IoResult<std::shared_ptr<const ColumnValues<T>>> wrap(IoResult<Codec> codec) {
  if (!codec) return std::unexpected(codec.error());
  return std::shared_ptr<const ColumnValues<T>>(
      std::make_shared<detail::TypedColumn<Codec, T>>(std::move(*codec)));
}

}  // namespace

template <class T>
IoResult<std::shared_ptr<const ColumnValues<T>>> open_bitpacked_values(OwnedBytes body) {
  return wrap<detail::BitpackedCodec, T>(detail::parse_bitpacked(std::move(body)));
}
template <class T>
IoResult<std::shared_ptr<const ColumnValues<T>>> open_linear_values(OwnedBytes body) {
  return wrap<detail::LinearCodec, T>(detail::parse_linear(std::move(body)));
}
template <class T>
IoResult<std::shared_ptr<const ColumnValues<T>>> open_blockwise_linear_values(OwnedBytes body) {
  return wrap<detail::BlockwiseLinearCodec, T>(detail::parse_blockwise_linear(std::move(body)));
}

template <class T>
IoResult<std::shared_ptr<const ColumnValues<T>>> load_u64_based_column_values(OwnedBytes bytes) {
  if (bytes.is_empty() || bytes[0] > 2)
    return io_error(IoErrorKind::InvalidData, "Failed to read codec type");
  const uint8_t code = bytes[0];
  OwnedBytes body = bytes.slice_from(1);
  switch (static_cast<CodecType>(code)) {
    case CodecType::Bitpacked:
      return open_bitpacked_values<T>(std::move(body));
    case CodecType::Linear:
      return open_linear_values<T>(std::move(body));
    case CodecType::BlockwiseLinear:
      return open_blockwise_linear_values<T>(std::move(body));
  }
  return io_error(IoErrorKind::InvalidData, "Failed to read codec type");
}

#define SORVANE_INSTANTIATE(T)                                                                \
  template IoResult<std::shared_ptr<const ColumnValues<T>>> load_u64_based_column_values<T>( \
      OwnedBytes);                                                                            \
  template IoResult<std::shared_ptr<const ColumnValues<T>>> open_bitpacked_values<T>(        \
      OwnedBytes);                                                                            \
  template IoResult<std::shared_ptr<const ColumnValues<T>>> open_linear_values<T>(OwnedBytes); \
  template IoResult<std::shared_ptr<const ColumnValues<T>>> open_blockwise_linear_values<T>( \
      OwnedBytes);

SORVANE_INSTANTIATE(uint64_t)
SORVANE_INSTANTIATE(int64_t)
SORVANE_INSTANTIATE(double)
SORVANE_INSTANTIATE(bool)
SORVANE_INSTANTIATE(DateTime)
SORVANE_INSTANTIATE(uint32_t)
#undef SORVANE_INSTANTIATE

}  // namespace sorvane::columnar
