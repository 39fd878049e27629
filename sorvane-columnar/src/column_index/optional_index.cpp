// The optional index: opening with validation, rank, contains, the select
// cursor, and the writer.
#include <algorithm>
#include <bit>

#include "../column_values/write_util.h"
#include "common/panic.h"
#include "sorvane/columnar/column_index/column_index.h"
#include "sorvane/common/vint.h"

namespace sorvane::columnar {

namespace {

constexpr uint32_t kMiniBlocks = 1024;
constexpr uint32_t kMiniBlockBytes = 10;

inline uint64_t mini_bits(const uint8_t* block, uint32_t m) {
  return load_u64_le(block + kMiniBlockBytes * m);
}
inline uint32_t mini_rank(const uint8_t* block, uint32_t m) {
  return load_u16_le(block + kMiniBlockBytes * m + 8);
}

std::unexpected<IoError> corrupt(std::string what) {
  return io_error(IoErrorKind::InvalidData, "Corrupted optional index: " + what);
}

// Checks one block's bytes against its count and the rows its block covers.
IoResult<void> validate_block(const uint8_t* p, bool dense, uint32_t n, uint32_t rows_in_block) {
  if (!dense) {
    uint32_t prev = 0;
    for (uint32_t k = 0; k < n; ++k) {
      const uint32_t pos = load_u16_le(p + 2 * k);
      if (k > 0 && pos <= prev) return corrupt("sparse rows not ascending");
      if (pos >= rows_in_block) return corrupt("sparse row past the rows of its block");
      prev = pos;
    }
    return {};
  }
  uint32_t cum = 0;
  for (uint32_t m = 0; m < kMiniBlocks; ++m) {
    const uint64_t bits = mini_bits(p, m);
    if (mini_rank(p, m) != cum) return corrupt("dense rank mismatch");
    const uint32_t first_row = 64 * m;
    if (bits != 0) {
      const uint32_t last_row = first_row + 63 - static_cast<uint32_t>(std::countl_zero(bits));
      if (last_row >= rows_in_block) return corrupt("dense row past the rows of its block");
    }
    cum += static_cast<uint32_t>(std::popcount(bits));
  }
  if (cum != n) return corrupt("dense block count mismatch");
  return {};
}

}  // namespace

IoResult<OptionalIndex> OptionalIndex::open(OwnedBytes body) {
  const size_t len = body.len();
  if (len < 2) return corrupt("shorter than its block count");
  const uint32_t num_described = load_u16_le(body.data() + len - 2);
  std::span<const uint8_t> cur = body.as_slice().first(len - 2);
  auto rows = vint_read(cur);
  if (!rows) return std::unexpected(rows.error());
  if (*rows > 0xFFFFFFFFu) return corrupt("row count above 32 bits");
  const size_t vint_len = len - 2 - cur.size();
  if (4 * uint64_t{num_described} > cur.size()) return corrupt("block metadata does not fit");
  const size_t data_len = cur.size() - 4 * num_described;
  const uint8_t* meta = body.data() + vint_len + data_len;

  OptionalIndex idx;
  idx.num_rows_ = static_cast<uint32_t>(*rows);
  idx.block_data_ = body.slice(vint_len, vint_len + data_len);
  const uint64_t num_blocks = (uint64_t{idx.num_rows_} + kOptionalBlockRows - 1) / kOptionalBlockRows;
  auto blocks = std::make_shared<std::vector<BlockMeta>>(num_blocks);
  uint64_t offset = 0;
  uint64_t count = 0;
  uint64_t next_fill = 0;
  for (uint32_t i = 0; i < num_described; ++i) {
    const uint32_t id = load_u16_le(meta + 4 * i);
    const uint32_t n = uint32_t{load_u16_le(meta + 4 * i + 2)} + 1;
    if (id < next_fill) return corrupt("block ids not ascending");
    if (id >= num_blocks) return corrupt("block id past the row count");
    const uint32_t rows_in_block = static_cast<uint32_t>(
        std::min<uint64_t>(kOptionalBlockRows, uint64_t{idx.num_rows_} - uint64_t{id} * kOptionalBlockRows));
    if (n > rows_in_block) return corrupt("more values than rows in a block");
    for (; next_fill < id; ++next_fill)
      (*blocks)[next_fill] = BlockMeta{static_cast<uint32_t>(count), static_cast<uint32_t>(offset), 0, false};
    const bool dense = n >= kDenseBlockThreshold;
    const uint64_t size = dense ? kDenseBlockBytes : 2 * uint64_t{n};
    if (offset + size > data_len) return corrupt("block data past the index bytes");
    if (auto r = validate_block(idx.block_data_.data() + offset, dense, n, rows_in_block); !r)
      return std::unexpected(r.error());
    (*blocks)[id] = BlockMeta{static_cast<uint32_t>(count), static_cast<uint32_t>(offset), n, dense};
    next_fill = uint64_t{id} + 1;
    offset += size;
    count += n;
  }
  for (; next_fill < num_blocks; ++next_fill)
    (*blocks)[next_fill] = BlockMeta{static_cast<uint32_t>(count), static_cast<uint32_t>(offset), 0, false};
  // The index carries no length of its own: block data that the blocks do
  // not account for exactly means the bytes were cut or are not an index.
  if (offset != data_len) return corrupt("block data length does not match its blocks");
  idx.num_non_null_rows_ = static_cast<uint32_t>(count);
  idx.blocks_ = std::move(blocks);
  return idx;
}

uint32_t OptionalIndex::in_block_rank(const BlockMeta& m, uint32_t i, bool* found) const {
  const uint8_t* p = block_bytes(m);
  if (m.dense) {
    const uint32_t mini = i >> 6;
    const uint64_t bits = mini_bits(p, mini);
    const uint64_t bit = uint64_t{1} << (i & 63);
    *found = (bits & bit) != 0;
    return mini_rank(p, mini) + static_cast<uint32_t>(std::popcount(bits & (bit - 1)));
  }
  uint32_t lo = 0;
  uint32_t hi = m.num_vals;
  while (lo < hi) {
    const uint32_t mid = lo + (hi - lo) / 2;
    const uint32_t v = load_u16_le(p + 2 * mid);
    if (v < i) {
      lo = mid + 1;
    } else if (v > i) {
      hi = mid;
    } else {
      *found = true;
      return mid;
    }
  }
  *found = false;
  return lo;
}

uint32_t OptionalIndex::rank(uint32_t row) const {
  if (row >= num_rows_) return num_non_null_rows_;
  const BlockMeta& m = (*blocks_)[row >> 16];
  if (m.num_vals == 0) return m.non_null_rows_before;
  bool found;
  return m.non_null_rows_before + in_block_rank(m, row & 0xFFFF, &found);
}

std::optional<uint32_t> OptionalIndex::rank_if_exists(uint32_t row) const {
  if (row >= num_rows_) return std::nullopt;
  const BlockMeta& m = (*blocks_)[row >> 16];
  if (m.num_vals == 0) return std::nullopt;
  bool found;
  const uint32_t r = in_block_rank(m, row & 0xFFFF, &found);
  if (!found) return std::nullopt;
  return m.non_null_rows_before + r;
}

bool OptionalIndex::contains(uint32_t row) const { return rank_if_exists(row).has_value(); }

void OptionalIndex::SelectCursor::enter_block(uint32_t b) {
  const auto& blocks = *idx_->blocks_;
  block_ = b;
  mini_block_ = 0;
  if (blocks.empty()) return;
  block_start_rank_ = blocks[b].non_null_rows_before;
  next_block_start_rank_ =
      b + 1 < blocks.size() ? blocks[b + 1].non_null_rows_before : ~uint32_t{0};
}

uint32_t OptionalIndex::SelectCursor::select(uint32_t rank) {
  if (rank >= idx_->num_non_null_rows_) return idx_->num_rows_;
  const auto& blocks = *idx_->blocks_;
  if (rank < block_start_rank_) enter_block(0);
  if (rank >= next_block_start_rank_) {
    // The last block whose earlier non-null rows are at most `rank`.
    uint32_t b = block_ + 1;
    while (b + 1 < blocks.size() && blocks[b + 1].non_null_rows_before <= rank) ++b;
    enter_block(b);
  }
  const BlockMeta& m = blocks[block_];
  const uint32_t k = rank - block_start_rank_;
  const uint8_t* p = idx_->block_bytes(m);
  uint32_t in_block;
  if (!m.dense) {
    in_block = load_u16_le(p + 2 * k);
  } else {
    if (mini_rank(p, mini_block_) > k) mini_block_ = 0;
    while (mini_block_ + 1 < kMiniBlocks && mini_rank(p, mini_block_ + 1) <= k) ++mini_block_;
    uint64_t bits = mini_bits(p, mini_block_);
    for (uint32_t r = k - mini_rank(p, mini_block_); r > 0; --r) bits &= bits - 1;
    // Validated at open: the word holds more than k - rank set bits.
    in_block = 64 * mini_block_ + static_cast<uint32_t>(std::countr_zero(bits));
  }
  return (block_ << 16) | in_block;
}

// ---------------------------------------------------------------- writing

void write_optional_block(std::span<const uint16_t> positions, std::vector<uint8_t>& out) {
  if (positions.size() < kDenseBlockThreshold) {
    for (uint16_t p : positions) {
      out.push_back(static_cast<uint8_t>(p));
      out.push_back(static_cast<uint8_t>(p >> 8));
    }
    return;
  }
  std::vector<uint64_t> words(kMiniBlocks, 0);
  for (uint16_t p : positions) words[p >> 6] |= uint64_t{1} << (p & 63);
  uint32_t rank = 0;
  for (uint64_t w : words) {
    append_u64_le(out, w);
    out.push_back(static_cast<uint8_t>(rank));
    out.push_back(static_cast<uint8_t>(rank >> 8));
    rank += static_cast<uint32_t>(std::popcount(w));
  }
}

IoResult<void> serialize_optional_index(const ValueSource<uint32_t>& non_null_rows,
                                        uint32_t num_rows, ByteWriter& sink) {
  detail::BufferedWriter out(sink);
  std::vector<uint8_t> buf;
  vint_append(num_rows, buf);
  std::vector<uint16_t> positions;
  std::vector<std::pair<uint16_t, uint16_t>> described;
  uint32_t cur_block = 0;
  bool any = false;
  uint32_t prev = 0;
  IoResult<void> status;
  auto flush_block = [&]() {
    if (positions.empty()) return;
    write_optional_block(positions, buf);
    described.emplace_back(static_cast<uint16_t>(cur_block),
                           static_cast<uint16_t>(positions.size() - 1));
    positions.clear();
    status = out.write_all(buf);
    buf.clear();
  };
  non_null_rows.for_each_run([&](std::span<const uint32_t> run) {
    for (uint32_t row : run) {
      if (!status) return;
      FX_ASSERT(row < num_rows && (!any || row > prev),
                "non-null rows ascending and below the row count");
      any = true;
      prev = row;
      if ((row >> 16) != cur_block) {
        flush_block();
        cur_block = row >> 16;
      }
      positions.push_back(static_cast<uint16_t>(row & 0xFFFF));
    }
  });
  if (status) flush_block();
  if (!status) return status;
  // The block count is a u16: only a columnar of nearly 2^32 rows with a
  // value in every block could need more.
  if (described.size() > 0xFFFF)
    return io_error(IoErrorKind::InvalidInput, "Too many non-empty blocks for an optional index");
  for (auto [block, count_minus_one] : described) {
    buf.push_back(static_cast<uint8_t>(block));
    buf.push_back(static_cast<uint8_t>(block >> 8));
    buf.push_back(static_cast<uint8_t>(count_minus_one));
    buf.push_back(static_cast<uint8_t>(count_minus_one >> 8));
  }
  const uint16_t n = static_cast<uint16_t>(described.size());
  buf.push_back(static_cast<uint8_t>(n));
  buf.push_back(static_cast<uint8_t>(n >> 8));
  if (auto r = out.write_all(buf); !r) return r;
  return out.finish();
}

}  // namespace sorvane::columnar
