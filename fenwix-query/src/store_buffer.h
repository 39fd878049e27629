// Store bytes seen as an Arrow buffer without a copy, for the readers of
// data files held in memory.
#pragma once

#include <memory>

#include <arrow/buffer.h>

#include "fenwix/parquet/bytes.h"
#include "fenwix/store/bytes.h"

namespace fenwix::query {

class StoreBuffer final : public arrow::Buffer {
 public:
  explicit StoreBuffer(store::Bytes b)
      : arrow::Buffer(b.data(), static_cast<std::int64_t>(b.size())), keep_(std::move(b)) {}

 private:
  store::Bytes keep_;
};

inline parquet::Bytes to_arrow(store::Bytes b) { return std::make_shared<StoreBuffer>(std::move(b)); }

}  // namespace fenwix::query
