#include "sorvane/fst/builder.h"

#include <algorithm>
#include <cstring>

#include "common/panic.h"

namespace sorvane::fst {
namespace {

constexpr uint64_t kFnvOffset = 0xcbf29ce484222325ULL;
constexpr uint64_t kFnvPrime = 0x100000001b3ULL;
constexpr size_t kRegistryBuckets = 10000;
constexpr size_t kRegistryCells = 2;
constexpr size_t kSinkChunk = 8192;

uint64_t hash_node(const BuilderNode& n) {
  uint64_t h = kFnvOffset;
  auto mix = [&h](uint64_t v) { h = (h ^ v) * kFnvPrime; };
  mix(n.is_final ? 1 : 0);
  mix(n.final_output);
  for (const auto& t : n.trans) {
    mix(t.input);
    mix(t.out);
    mix(t.target);
  }
  return h;
}

void put_packed(std::vector<uint8_t>& out, uint64_t v, uint8_t width) {
  for (uint8_t i = 0; i < width; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void put_u64(std::vector<uint8_t>& out, uint64_t v) { put_packed(out, v, 8); }

}  // namespace

Registry::Registry(size_t table_size, size_t mru_size)
    : table_size_(table_size),
      mru_size_(mru_size),
      chunks_(table_size == 0 ? 0 : (table_size + kChunkBuckets - 1) / kChunkBuckets) {}

Registry::Cell* Registry::bucket_at(size_t bucket) {
  auto& chunk = chunks_[bucket / kChunkBuckets];
  if (!chunk) chunk = std::make_unique<Cell[]>(kChunkBuckets * mru_size_);
  return chunk.get() + (bucket % kChunkBuckets) * mru_size_;
}

void Registry::fill(size_t cell, uint64_t addr) {
  bucket_at(cell / mru_size_)[cell % mru_size_].addr = addr;
}

Registry::Lookup Registry::find(const BuilderNode& node) {
  if (table_size_ == 0 || mru_size_ == 0) return {Outcome::Rejected};
  const size_t index = static_cast<size_t>(hash_node(node) % table_size_);
  const size_t first = index * mru_size_;
  auto* bucket = bucket_at(index);
  for (size_t j = 0; j < mru_size_; ++j) {
    if (bucket[j].addr != NO_NODE_ADDR && bucket[j].node == node) {
      const uint64_t addr = bucket[j].addr;
      std::rotate(bucket, bucket + j, bucket + j + 1);
      return {Outcome::Found, addr};
    }
  }
  // Evict the least recently used cell and move it to the front.
  auto& last = bucket[mru_size_ - 1];
  last.node = node;
  last.addr = NO_NODE_ADDR;
  std::rotate(bucket, bucket + mru_size_ - 1, bucket + mru_size_);
  return {Outcome::NotFound, NO_NODE_ADDR, first};
}

FstBuilder::FstBuilder(ByteWriter& sink)
    : sink_(&sink), registry_(std::make_unique<Registry>(kRegistryBuckets, kRegistryCells)) {
  unfinished_.reserve(64);
  push_unfinished();
}

FstBuilder::FstBuilder(FstBuilder&&) noexcept = default;
FstBuilder& FstBuilder::operator=(FstBuilder&&) noexcept = default;
FstBuilder::~FstBuilder() = default;

FstResult<FstBuilder> FstBuilder::create(ByteWriter& sink) {
  FstBuilder b(sink);
  std::vector<uint8_t> header;
  put_u64(header, FST_FORMAT_VERSION);
  put_u64(header, 0);
  if (auto r = b.write(header); !r) return std::unexpected(r.error());
  return b;
}

FstResult<void> FstBuilder::write(std::span<const uint8_t> bytes) {
  buf_.insert(buf_.end(), bytes.begin(), bytes.end());
  count_ += bytes.size();
  if (buf_.size() >= kSinkChunk) return drain();
  return {};
}

FstResult<void> FstBuilder::drain() {
  if (buf_.empty()) return {};
  auto r = sink_->write_all(buf_);
  buf_.clear();
  if (!r) return std::unexpected(FstError::from_io(r.error()));
  return {};
}

FstResult<void> FstBuilder::insert(std::span<const uint8_t> key, uint64_t output) {
  if (last_key_) {
    const auto& prev = *last_key_;
    const size_t common_len = std::min(key.size(), prev.size());
    int cmp = common_len == 0 ? 0 : std::memcmp(key.data(), prev.data(), common_len);
    if (cmp == 0) cmp = key.size() < prev.size() ? -1 : key.size() > prev.size() ? 1 : 0;
    if (cmp == 0) return std::unexpected(FstError::duplicate_key(key));
    if (cmp < 0) return std::unexpected(FstError::out_of_order_key(prev, key));
    last_key_->assign(key.begin(), key.end());
  } else {
    last_key_.emplace(key.begin(), key.end());
  }
  if (key.empty()) {
    num_keys_ = 1;
    unfinished_[0].node.is_final = true;
    unfinished_[0].node.final_output = output;
    return {};
  }
  // Common prefix, pushing the smaller output toward the root.
  size_t i = 0;
  while (i < key.size() && unfinished_[i].last && unfinished_[i].last->input == key[i]) {
    const uint64_t p = unfinished_[i].last->out;
    const uint64_t common = std::min(p, output);
    unfinished_[i].last->out = common;
    output -= common;
    ++i;
    if (const uint64_t rest = p - common; rest != 0) {
      auto& e = unfinished_[i];
      if (e.node.is_final) e.node.final_output += rest;
      for (auto& t : e.node.trans) t.out += rest;
      if (e.last) e.last->out += rest;
    }
  }
  FX_ASSERT(i < key.size(), "key already present after the order check");
  ++num_keys_;
  if (auto r = compile_from(i); !r) return r;
  auto& top = unfinished_[depth_ - 1];
  FX_ASSERT(!top.last, "the top unfinished node has a pending transition");
  top.last = Pending{key[i], output};
  for (size_t j = i + 1; j < key.size(); ++j) push_unfinished().last = Pending{key[j], 0};
  push_unfinished().node.is_final = true;
  return {};
}

FstBuilder::Unfinished& FstBuilder::push_unfinished() {
  if (depth_ == unfinished_.size()) {
    unfinished_.emplace_back();
  } else {
    // A node popped earlier: its transition list keeps its memory.
    Unfinished& e = unfinished_[depth_];
    e.node.is_final = false;
    e.node.final_output = 0;
    e.node.trans.clear();
    e.last.reset();
  }
  return unfinished_[depth_++];
}

FstResult<void> FstBuilder::compile_from(size_t j) {
  uint64_t addr = NO_NODE_ADDR;
  while (depth_ > j + 1) {
    Unfinished& e = unfinished_[--depth_];
    if (addr == NO_NODE_ADDR) {
      FX_ASSERT(!e.last, "the deepest unfinished node has a pending transition");
    } else if (e.last) {
      e.node.trans.push_back({e.last->input, e.last->out, addr});
    }
    auto a = compile(e.node);
    if (!a) return std::unexpected(a.error());
    addr = *a;
    FX_ASSERT(addr != NO_NODE_ADDR, "compiled node without address");
  }
  auto& top = unfinished_[depth_ - 1];
  if (top.last) {
    top.node.trans.push_back({top.last->input, top.last->out, addr});
    top.last.reset();
  }
  return {};
}

FstResult<uint64_t> FstBuilder::compile(const BuilderNode& node) {
  if (node.is_final && node.trans.empty() && node.final_output == 0) return FINAL_LEAF_ADDR;
  const auto look = registry_->find(node);
  if (look.outcome == Registry::Outcome::Found) return look.addr;
  scratch_.clear();
  encode(node, scratch_);
  if (auto r = write(scratch_); !r) return std::unexpected(r.error());
  last_addr_ = count_ - 1;
  if (look.outcome == Registry::Outcome::NotFound) registry_->fill(look.cell, last_addr_);
  return last_addr_;
}

void FstBuilder::encode(const BuilderNode& node, std::vector<uint8_t>& out) const {
  const uint64_t s = count_;  // the node's first byte
  FX_ASSERT(node.trans.size() <= 256, "node with {} transitions", node.trans.size());
  auto delta_of = [s](const BuilderTransition& t) { return t.target == FINAL_LEAF_ADDR ? 0 : s - t.target; };
  if (!node.is_final && node.trans.size() == 1) {
    const auto& t = node.trans[0];
    const uint8_t code = input_code(t.input);
    if (t.target == last_addr_ && t.out == 0) {
      if (code == 0) out.push_back(t.input);
      out.push_back(static_cast<uint8_t>(0xC0 | code));
      return;
    }
    const uint8_t osize = t.out == 0 ? 0 : pack_size(t.out);
    const uint64_t delta = delta_of(t);
    const uint8_t tsize = pack_size(delta);
    if (osize) put_packed(out, t.out, osize);
    put_packed(out, delta, tsize);
    out.push_back(static_cast<uint8_t>(tsize << 4 | osize));
    if (code == 0) out.push_back(t.input);
    out.push_back(static_cast<uint8_t>(0x80 | code));
    return;
  }
  const size_t n = node.trans.size();
  uint8_t tsize = 0;
  bool any_output = node.is_final && node.final_output != 0;
  uint8_t osize = pack_size(node.final_output);
  for (const auto& t : node.trans) {
    tsize = std::max(tsize, pack_size(delta_of(t)));
    osize = std::max(osize, pack_size(t.out));
    any_output = any_output || t.out != 0;
  }
  if (!any_output) osize = 0;
  if (any_output) {
    if (node.is_final) put_packed(out, node.final_output, osize);
    for (size_t i = n; i-- > 0;) put_packed(out, node.trans[i].out, osize);
  }
  for (size_t i = n; i-- > 0;) put_packed(out, delta_of(node.trans[i]), tsize);
  for (size_t i = n; i-- > 0;) out.push_back(node.trans[i].input);
  if (n > MULTI_INDEX_THRESHOLD) {
    uint8_t index[256];
    std::fill(std::begin(index), std::end(index), 255);
    for (size_t i = 0; i < n; ++i) index[node.trans[i].input] = static_cast<uint8_t>(i);
    out.insert(out.end(), std::begin(index), std::end(index));
  }
  out.push_back(static_cast<uint8_t>(tsize << 4 | osize));
  if (n == 0 || n > 63) out.push_back(static_cast<uint8_t>(n == 256 ? 1 : n));
  const uint8_t count_bits = (n >= 1 && n <= 63) ? static_cast<uint8_t>(n) : 0;
  out.push_back(static_cast<uint8_t>((node.is_final ? 0x40 : 0) | count_bits));
}

FstResult<void> FstBuilder::finish() {
  if (auto r = compile_from(0); !r) return r;
  FX_ASSERT(depth_ == 1 && !unfinished_[0].last, "unfinished root after compiling");
  BuilderNode root = std::move(unfinished_[0].node);
  unfinished_.clear();
  depth_ = 0;
  auto root_addr = compile(root);
  if (!root_addr) return std::unexpected(root_addr.error());
  std::vector<uint8_t> trailer;
  put_u64(trailer, num_keys_);
  put_u64(trailer, *root_addr);
  if (auto r = write(trailer); !r) return r;
  if (auto r = drain(); !r) return r;
  if (auto r = sink_->flush(); !r) return std::unexpected(FstError::from_io(r.error()));
  return {};
}

FstResult<std::vector<uint8_t>> build_fst(
    std::span<const std::pair<std::vector<uint8_t>, uint64_t>> items) {
  VecWriter w;
  auto b = FstBuilder::create(w);
  if (!b) return std::unexpected(b.error());
  for (const auto& [k, v] : items)
    if (auto r = b->insert(k, v); !r) return std::unexpected(r.error());
  if (auto r = b->finish(); !r) return std::unexpected(r.error());
  return w.take();
}

}  // namespace sorvane::fst
