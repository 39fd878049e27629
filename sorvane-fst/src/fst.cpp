#include "sorvane/fst/fst.h"

#include <fmt/format.h>

#include "sorvane/fst/stream.h"

namespace sorvane::fst {
namespace {

// Marks a transition whose delta reaches below the node area.
constexpr uint64_t kBadTarget = ~uint64_t{0};

uint64_t read_u64_le(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

uint64_t read_packed(const uint8_t* p, uint8_t width) {
  uint64_t v = 0;
  for (int i = width - 1; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

}  // namespace

FstResult<Fst> Fst::open(OwnedBytes bytes) {
  const size_t len = bytes.len();
  if (len < FST_HEADER_LEN + FST_TRAILER_LEN) return std::unexpected(FstError::malformed());
  const uint8_t* d = bytes.data();
  Fst f;
  f.version_ = read_u64_le(d);
  if (f.version_ != 1 && f.version_ != 2)
    return std::unexpected(FstError::unsupported_version(FST_FORMAT_VERSION, f.version_));
  f.type_ = read_u64_le(d + 8);
  f.root_ = read_u64_le(d + len - 8);
  f.num_keys_ = read_u64_le(d + len - 16);
  // Root 0 (the final leaf) only for the FST without node bytes; any other
  // root must be a byte of the node area.
  const uint64_t node_end = len - FST_TRAILER_LEN;
  if (len == 32 ? f.root_ != 0 : (f.root_ < FST_HEADER_LEN || f.root_ >= node_end))
    return std::unexpected(FstError::malformed());
  f.bytes_ = std::move(bytes);
  return f;
}

FstResult<FstNode> Fst::node(uint64_t addr) const {
  FstNode n;
  n.data_ = bytes_.data();
  n.start_ = addr;
  if (addr == FINAL_LEAF_ADDR) return n;  // final, no transitions, output 0
  const uint64_t lo = FST_HEADER_LEN;
  auto corrupt = [addr](const char* what) {
    return std::unexpected(FstError::corrupt(fmt::format("node at {}: {}", addr, what)));
  };
  if (addr == kBadTarget) return std::unexpected(FstError::corrupt("transition below the node area"));
  if (addr < lo || addr >= bytes_.len() - FST_TRAILER_LEN) return corrupt("address outside the node area");
  const uint8_t* d = bytes_.data();
  const uint8_t s = d[addr];
  n.is_final_ = false;
  switch (s >> 6) {
    case 3:
    case 2: {
      const uint8_t code = s & 63;
      uint64_t p = addr;  // just above the next byte down
      if (code == 0) {
        if (p - 1 < lo) return corrupt("truncated input byte");
        n.single_input_ = d[--p];
      } else {
        n.single_input_ = frequent_input_bytes()[code - 1];
      }
      n.ntrans_ = 1;
      if ((s >> 6) == 3) {
        n.kind_ = NodeKind::Adjacent;
        n.end_ = p;
        return n;
      }
      n.kind_ = NodeKind::Single;
      if (p - 1 < lo) return corrupt("truncated pack sizes");
      --p;  // the pack-size byte
      n.top_ = p;
      n.tsize_ = d[p] >> 4;
      n.osize_ = d[p] & 15;
      if (n.tsize_ > 8 || n.osize_ > 8) return corrupt("pack size above 8");
      if (p - lo < uint64_t{n.tsize_} + n.osize_) return corrupt("truncated transition");
      n.end_ = p - n.tsize_ - n.osize_;
      return n;
    }
    default: {
      n.kind_ = NodeKind::Multi;
      n.is_final_ = (s & 0x40) != 0;
      size_t count = s & 63;
      uint64_t p = addr;
      if (count == 0) {
        if (p - 1 < lo) return corrupt("truncated count");
        const uint8_t c = d[--p];
        count = c == 1 ? 256 : c;
      }
      // Only the root of an FST without keys is a dead end: any other node
      // leads to a final node, which bounds the work between two keys.
      if (count == 0 && !n.is_final_ && addr != root_) return corrupt("dead-end node");
      if (p - 1 < lo) return corrupt("truncated pack sizes");
      --p;
      n.ntrans_ = count;
      n.tsize_ = d[p] >> 4;
      n.osize_ = d[p] & 15;
      if (n.tsize_ > 8 || n.osize_ > 8) return corrupt("pack size above 8");
      n.has_index_ = version_ >= 2 && count > MULTI_INDEX_THRESHOLD;
      const uint64_t need = (n.has_index_ ? 256 : 0) + count * (1 + uint64_t{n.tsize_} + n.osize_) +
                            (n.is_final_ ? n.osize_ : 0);
      if (p - lo < need) return corrupt("truncated transitions");
      n.top_ = n.has_index_ ? p - 256 : p;
      n.end_ = p - need;
      if (n.is_final_ && n.osize_ > 0) {
        const uint64_t at = n.top_ - count - count * n.tsize_ - count * n.osize_ - n.osize_;
        n.final_output_ = read_packed(d + at, n.osize_);
      }
      if (n.has_index_) {
        // Every index entry names a transition on its own byte (255: none).
        for (unsigned b = 0; b < 256; ++b) {
          const uint8_t e = d[n.top_ + b];
          if (e == 255 && count < 256) continue;
          if (e >= count || n.input(e) != b) return corrupt("inconsistent input index");
        }
      }
      return n;
    }
  }
}

uint8_t FstNode::input(size_t i) const {
  if (kind_ != NodeKind::Multi) return single_input_;
  return data_[top_ - 1 - i];
}

std::optional<size_t> FstNode::find_input(uint8_t byte) const {
  switch (kind_) {
    case NodeKind::Leaf: return std::nullopt;
    case NodeKind::Adjacent:
    case NodeKind::Single: return single_input_ == byte ? std::optional<size_t>(0) : std::nullopt;
    case NodeKind::Multi: break;
  }
  if (has_index_) {
    const uint8_t e = data_[top_ + byte];
    if (e < ntrans_) return e;
    return std::nullopt;
  }
  // Inputs are stored in descending order from the lowest address up.
  const uint8_t* lowest = data_ + top_ - ntrans_;
  for (size_t q = 0; q < ntrans_; ++q)
    if (lowest[q] == byte) return ntrans_ - 1 - q;
  return std::nullopt;
}

Transition FstNode::transition(size_t i) const {
  Transition t;
  t.input = input(i);
  uint64_t delta = 0;
  switch (kind_) {
    case NodeKind::Leaf: return t;
    case NodeKind::Adjacent:
      t.target = end_ - 1;  // checked when decoded
      return t;
    case NodeKind::Single:
      delta = read_packed(data_ + top_ - tsize_, tsize_);
      if (osize_) t.out = read_packed(data_ + top_ - tsize_ - osize_, osize_);
      break;
    case NodeKind::Multi: {
      const uint64_t n = ntrans_;
      delta = read_packed(data_ + top_ - n - (i + 1) * tsize_, tsize_);
      if (osize_) t.out = read_packed(data_ + top_ - n - n * tsize_ - (i + 1) * osize_, osize_);
      break;
    }
  }
  if (delta == 0) t.target = FINAL_LEAF_ADDR;
  else t.target = delta <= end_ ? end_ - delta : kBadTarget;
  return t;
}

FstResult<std::optional<uint64_t>> Fst::get(std::span<const uint8_t> key) const {
  auto node = this->node(root_);
  if (!node) return std::unexpected(node.error());
  uint64_t out = 0;
  for (const uint8_t b : key) {
    const auto i = node->find_input(b);
    if (!i) return std::nullopt;
    const Transition t = node->transition(*i);
    out += t.out;
    node = this->node(t.target);
    if (!node) return std::unexpected(node.error());
  }
  if (!node->is_final()) return std::nullopt;
  return out + node->final_output();
}

FstResult<std::optional<uint64_t>> Fst::first_at_or_after(std::span<const uint8_t> key) const {
  FstStream s = FstStreamBuilder(*this).ge(key).into_stream();
  auto item = s.next();
  if (s.error()) return std::unexpected(*s.error());
  if (!item) return std::nullopt;
  return item->output;
}

FstSetAutomaton::State FstSetAutomaton::accept(const State& state, uint8_t byte) const {
  if (!state) return std::nullopt;
  auto node = fst_.node(*state);
  if (!node) return std::nullopt;
  const auto i = node->find_input(byte);
  if (!i) return std::nullopt;
  const uint64_t target = node->transition(*i).target;
  if (!fst_.node(target)) return std::nullopt;
  return target;
}

bool FstSetAutomaton::is_match(const State& state) const {
  if (!state) return false;
  if (*state == FINAL_LEAF_ADDR) return true;
  auto node = fst_.node(*state);
  return node && node->kind() == NodeKind::Multi && node->is_final();
}

}  // namespace sorvane::fst
