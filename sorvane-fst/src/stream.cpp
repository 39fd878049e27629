#include "sorvane/fst/stream.h"

#include <algorithm>

namespace sorvane::fst {
namespace {

int compare(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  const auto c = std::lexicographical_compare_three_way(a.begin(), a.end(), b.begin(), b.end());
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

}  // namespace

bool Bound::exceeded_by(std::span<const uint8_t> k) const {
  switch (kind) {
    case Kind::Unbounded: return false;
    case Kind::Included: return compare(k, key) > 0;
    case Kind::Excluded: return compare(k, key) >= 0;
  }
  return false;
}

bool Bound::not_reached_by(std::span<const uint8_t> k) const {
  switch (kind) {
    case Kind::Unbounded: return false;
    case Kind::Included: return compare(k, key) < 0;
    case Kind::Excluded: return compare(k, key) <= 0;
  }
  return false;
}

FstStream FstStreamBuilder::into_stream() const {
  FstStream s;
  s.fst_ = fst_;
  s.upper_ = upper_;
  s.key_.reserve(128);
  auto root = fst_.node(fst_.root());
  if (!root) {
    s.fail(root.error());
    return s;
  }
  auto push = [&s](const FstNode& n, size_t next, uint64_t out) {
    s.stack_.push_back({n, next, next >= n.ntrans(), out});
  };
  const bool empty_lower = lower_.key.empty();
  if (lower_.is_unbounded() || (lower_.kind == Bound::Kind::Included && empty_lower)) {
    const bool upper_admits = !(upper_.kind == Bound::Kind::Excluded && upper_.key.empty());
    if (root->is_final() && upper_admits) s.pending_empty_ = root->final_output();
    push(*root, 0, 0);
    return s;
  }
  if (empty_lower) {  // Excluded of the empty key
    push(*root, 0, 0);
    return s;
  }
  FstNode node = *root;
  uint64_t out = 0;
  for (const uint8_t b : lower_.key) {
    if (const auto i = node.find_input(b)) {
      push(node, *i + 1, out);
      s.key_.push_back(b);
      const Transition t = node.transition(*i);
      out += t.out;
      auto next = fst_.node(t.target);
      if (!next) {
        s.fail(next.error());
        return s;
      }
      node = *next;
    } else {
      size_t first_greater = node.ntrans();
      for (size_t j = 0; j < node.ntrans(); ++j) {
        if (node.input(j) > b) {
          first_greater = j;
          break;
        }
      }
      push(node, first_greater, out);
      return s;
    }
  }
  if (lower_.kind == Bound::Kind::Included) {
    auto& top = s.stack_.back();
    top.next -= 1;
    top.done = false;
    s.key_.pop_back();
  } else {
    push(node, 0, out);
  }
  return s;
}

void FstStream::fail(FstError e) {
  error_ = std::move(e);
  stack_.clear();
  pending_empty_.reset();
}

std::optional<StreamItem> FstStream::next() {
  if (pending_empty_) {
    const uint64_t out = *pending_empty_;
    pending_empty_.reset();
    return StreamItem{{}, out};
  }
  while (!stack_.empty()) {
    Frame f = stack_.back();
    stack_.pop_back();
    if (f.done) {
      if (f.node.addr() != fst_.root() && !key_.empty()) key_.pop_back();
      continue;
    }
    const size_t i = f.next;
    const Transition t = f.node.transition(i);
    auto target = fst_.node(t.target);
    if (!target) {
      fail(target.error());
      return std::nullopt;
    }
    key_.push_back(t.input);
    f.next = i + 1;
    f.done = f.next >= f.node.ntrans();
    const uint64_t out = f.out + t.out;
    stack_.push_back(f);
    stack_.push_back({*target, 0, target->ntrans() == 0, out});
    if (upper_.exceeded_by(key_)) {
      stack_.clear();
      return std::nullopt;
    }
    if (target->is_final()) return StreamItem{key_, out + target->final_output()};
  }
  return std::nullopt;
}

FstUnion::FstUnion(std::vector<FstStream> streams) : streams_(std::move(streams)) {
  heap_.reserve(streams_.size());
  for (size_t i = 0; i < streams_.size(); ++i) {
    Cursor c;
    c.index = i;
    c.key.reserve(64);
    refill(std::move(c));
  }
}

namespace {
// std heaps are max-heaps: "greater" puts the smallest (key, output) on top.
struct CursorGreater {
  template <class C>
  bool operator()(const C& a, const C& b) const {
    const int c = compare(a.key, b.key);
    return c != 0 ? c > 0 : a.output > b.output;
  }
};
}  // namespace

void FstUnion::refill(Cursor c) {
  if (error_) return;
  auto& s = streams_[c.index];
  auto item = s.next();
  if (s.error()) {
    error_ = s.error();
    heap_.clear();
    return;
  }
  if (!item) return;  // exhausted: the cursor is dropped
  c.key.assign(item->key.begin(), item->key.end());
  c.output = item->output;
  heap_.push_back(std::move(c));
  std::push_heap(heap_.begin(), heap_.end(), CursorGreater{});
}

std::optional<FstUnion::Item> FstUnion::next() {
  if (current_) {
    Cursor c = std::move(*current_);
    current_.reset();
    refill(std::move(c));
  }
  if (error_ || heap_.empty()) return std::nullopt;
  std::pop_heap(heap_.begin(), heap_.end(), CursorGreater{});
  current_ = std::move(heap_.back());
  heap_.pop_back();
  values_.clear();
  values_.push_back({current_->index, current_->output});
  while (!heap_.empty() && compare(heap_.front().key, current_->key) == 0) {
    std::pop_heap(heap_.begin(), heap_.end(), CursorGreater{});
    Cursor c = std::move(heap_.back());
    heap_.pop_back();
    values_.push_back({c.index, c.output});
    refill(std::move(c));
    if (error_) return std::nullopt;
  }
  return Item{current_->key, values_};
}

bool TermStreamer::advance() {
  auto item = stream_.next();
  if (!item) return false;
  term_.assign(item->key.begin(), item->key.end());
  term_ord_ = item->output;
  return true;
}

}  // namespace sorvane::fst
