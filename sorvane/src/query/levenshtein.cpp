#include "sorvane/query/levenshtein.h"

#include <algorithm>
#include <map>
#include <set>
#include <tuple>

namespace sorvane {

namespace {

// The query as code points; invalid UTF-8 byte by byte.
std::vector<uint32_t> code_points(std::string_view s) {
  std::vector<uint32_t> out;
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const size_t n = s.size();
  for (size_t i = 0; i < n;) {
    const uint8_t b = p[i];
    size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    bool ok = len > 0 && i + len <= n;
    for (size_t k = 1; ok && k < len; ++k) ok = (p[i + k] & 0xC0) == 0x80;
    if (!ok) {
      // Read as a byte of its own; 0x110000 + byte keeps it apart from
      // every real code point.
      out.push_back(0x110000u + b);
      ++i;
      continue;
    }
    uint32_t c = len == 1 ? b : b & (0x7F >> len);
    for (size_t k = 1; k < len; ++k) c = (c << 6) | (p[i + k] & 0x3F);
    out.push_back(c);
    i += len;
  }
  return out;
}

std::vector<uint8_t> utf8(uint32_t c) {
  if (c >= 0x110000u) return {static_cast<uint8_t>(c - 0x110000u)};
  if (c < 0x80) return {static_cast<uint8_t>(c)};
  if (c < 0x800) return {static_cast<uint8_t>(0xC0 | (c >> 6)), static_cast<uint8_t>(0x80 | (c & 0x3F))};
  if (c < 0x10000)
    return {static_cast<uint8_t>(0xE0 | (c >> 12)), static_cast<uint8_t>(0x80 | ((c >> 6) & 0x3F)),
            static_cast<uint8_t>(0x80 | (c & 0x3F))};
  return {static_cast<uint8_t>(0xF0 | (c >> 18)), static_cast<uint8_t>(0x80 | ((c >> 12) & 0x3F)),
          static_cast<uint8_t>(0x80 | ((c >> 6) & 0x3F)), static_cast<uint8_t>(0x80 | (c & 0x3F))};
}

// A position of the edit automaton: `i` code points of the query
// consumed with `e` edits; `swap` marks the middle of a transposition
// (the next input must be query[i]).
struct Pos {
  uint32_t i;
  uint8_t e;
  bool swap;
  friend auto operator<=>(const Pos&, const Pos&) = default;
};
using PosSet = std::vector<Pos>;  // sorted, unique

// The code-point automaton: positions closed under deletions of query
// code points, pruned of positions another one makes redundant.
class CharNfa {
 public:
  CharNfa(std::vector<uint32_t> q, uint8_t d, bool transposition) : q_(std::move(q)), d_(d), t_(transposition) {}

  PosSet start() const { return normalize({{0, 0, false}}); }

  PosSet step(const PosSet& pruned, uint32_t c) const {
    // Redundant positions were dropped, deletions included: the moves of
    // a step start from all of them again.
    const PosSet s = close(pruned);
    PosSet out;
    const uint32_t n = static_cast<uint32_t>(q_.size());
    for (const Pos& p : s) {
      if (p.swap) {
        if (p.i < n && q_[p.i] == c) out.push_back({p.i + 2, p.e, false});
        continue;
      }
      if (p.i < n && q_[p.i] == c) out.push_back({p.i + 1, p.e, false});
      if (p.e < d_) {
        out.push_back({p.i, static_cast<uint8_t>(p.e + 1), false});                  // inserted
        if (p.i < n) out.push_back({p.i + 1, static_cast<uint8_t>(p.e + 1), false});  // substituted
        if (t_ && p.i + 1 < n && q_[p.i + 1] == c && q_[p.i] != c)
          out.push_back({p.i, static_cast<uint8_t>(p.e + 1), true});  // the first of a swapped pair
      }
    }
    return normalize(std::move(out));
  }

  // The fewest edits of an accepted position, or nothing.
  std::optional<uint8_t> accepted(const PosSet& pruned) const {
    const PosSet s = close(pruned);
    std::optional<uint8_t> best;
    for (const Pos& p : s)
      if (!p.swap && p.i == q_.size() && (!best || p.e < *best)) best = p.e;
    return best;
  }
  uint8_t lower_bound(const PosSet& s) const {
    uint8_t best = d_ + 1;
    for (const Pos& p : s) best = std::min<uint8_t>(best, p.e);
    return best;
  }
  // The code points that can move some position other than as "any".
  std::set<uint32_t> relevant(const PosSet& pruned) const {
    const PosSet s = close(pruned);
    std::set<uint32_t> out;
    for (const Pos& p : s) {
      if (p.i < q_.size()) out.insert(q_[p.i]);
      if (p.i + 1 < q_.size()) out.insert(q_[p.i + 1]);
    }
    return out;
  }

 private:
  // With every position reached by deleting query code points (one edit
  // each).
  PosSet close(PosSet s) const {
    const uint32_t n = static_cast<uint32_t>(q_.size());
    for (size_t k = 0; k < s.size(); ++k) {
      const Pos p = s[k];
      if (!p.swap && p.e < d_ && p.i < n) s.push_back({p.i + 1, static_cast<uint8_t>(p.e + 1), false});
    }
    std::sort(s.begin(), s.end());
    s.erase(std::unique(s.begin(), s.end()), s.end());
    return s;
  }

  PosSet normalize(PosSet in) const {
    const PosSet s = close(std::move(in));
    // (i, e) makes (j, f) redundant when f - e >= |i - j|: every text the
    // latter accepts within the distance the former does with no more
    // edits.
    PosSet kept;
    for (const Pos& p : s) {
      bool redundant = false;
      if (!p.swap) {
        for (const Pos& o : s) {
          if (o.swap || o.e >= p.e) continue;
          const uint32_t gap = o.i > p.i ? o.i - p.i : p.i - o.i;
          if (gap <= static_cast<uint32_t>(p.e - o.e)) {
            redundant = true;
            break;
          }
        }
      }
      if (!redundant) kept.push_back(p);
    }
    return kept;
  }

  std::vector<uint32_t> q_;
  uint8_t d_;
  bool t_;
};

}  // namespace

class DfaBuilder {
 public:
  DfaBuilder(const CharNfa& nfa, uint8_t d, bool prefix) : nfa_(nfa), d_(d), prefix_(prefix) {
    // State 0: the sink.
    dfa_.table_.push_back({});
    dfa_.distances_.push_back({DistanceKind::AtLeast, static_cast<uint8_t>(d + 1)});
  }

  LevenshteinDfa build() && {
    dfa_.initial_ = char_state(nfa_.start());
    while (!todo_.empty()) {
      auto [id, set] = std::move(todo_.back());
      todo_.pop_back();
      fill_char_state(id, set);
    }
    return std::move(dfa_);
  }

 private:
  using State = LevenshteinDfa::State;

  State add_state(Distance d) {
    dfa_.table_.push_back({});
    dfa_.distances_.push_back(d);
    return static_cast<State>(dfa_.table_.size() - 1);
  }

  // The byte state of a set of positions (the sink when empty).
  State char_state(const PosSet& set) {
    if (set.empty()) return LevenshteinDfa::kSink;
    auto it = ids_.find(set);
    if (it != ids_.end()) return it->second;
    const auto acc = nfa_.accepted(set);
    if (prefix_ && acc) {
      // Accepted once: every continuation is too.
      if (accept_all_ == LevenshteinDfa::kSink) {
        accept_all_ = add_state({DistanceKind::Exact, *acc});
        dfa_.table_[accept_all_].fill(accept_all_);
      }
      ids_.emplace(set, accept_all_);
      return accept_all_;
    }
    const State id = add_state(acc ? Distance{DistanceKind::Exact, *acc}
                                   : Distance{DistanceKind::AtLeast, nfa_.lower_bound(set)});
    ids_.emplace(set, id);
    todo_.emplace_back(id, set);
    return id;
  }

  // `remaining` continuation bytes, then `target` (the sink stays the sink,
  // so hopeless branches are cut at their first byte).
  State continuation(int remaining, State target) {
    if (remaining == 0 || target == LevenshteinDfa::kSink) return target;
    auto key = std::make_pair(remaining, target);
    auto it = cont_.find(key);
    if (it != cont_.end()) return it->second;
    const State next = continuation(remaining - 1, target);
    const State id = add_state({DistanceKind::AtLeast, dfa_.distances_[target].value});
    for (int b = 0x80; b < 0xC0; ++b) dfa_.table_[id][b] = next;
    cont_.emplace(key, id);
    return id;
  }

  void fill_char_state(State id, const PosSet& set) {
    const State other = char_state(nfa_.step(set, 0xFFFFFFFFu));  // a code point the query lacks
    std::vector<std::pair<std::vector<uint8_t>, State>> specific;
    for (uint32_t c : nfa_.relevant(set)) specific.emplace_back(utf8(c), char_state(nfa_.step(set, c)));
    std::array<State, 256> row{};
    for (int b = 0; b < 0x80; ++b) row[b] = other;
    for (int b = 0xC2; b < 0xE0; ++b) row[b] = continuation(1, other);
    for (int b = 0xE0; b < 0xF0; ++b) row[b] = continuation(2, other);
    for (int b = 0xF0; b < 0xF5; ++b) row[b] = continuation(3, other);
    dfa_.table_[id] = row;
    // Each relevant code point's bytes branch off the generic paths.
    for (const auto& [bytes, target] : specific) {
      State at = id;
      for (size_t k = 0; k + 1 < bytes.size(); ++k) {
        State next = dfa_.table_[at][bytes[k]];
        const int left = static_cast<int>(bytes.size() - k - 1);
        if (owned_.count(next) == 0) {
          // A private copy of the generic path, so this branch does not
          // change the generic one.
          const State copy = add_state({DistanceKind::AtLeast, dfa_.distances_[other].value});
          const State generic = continuation(left - 1, other);
          for (int b = 0x80; b < 0xC0; ++b) dfa_.table_[copy][b] = generic;
          owned_.insert(copy);
          dfa_.table_[at][bytes[k]] = copy;
          next = copy;
        }
        at = next;
      }
      dfa_.table_[at][bytes.back()] = target;
    }
    owned_.clear();
  }

  const CharNfa& nfa_;
  uint8_t d_;
  bool prefix_;
  LevenshteinDfa dfa_;
  std::map<PosSet, State> ids_;
  std::map<std::pair<int, State>, State> cont_;
  std::set<State> owned_;
  std::vector<std::pair<State, PosSet>> todo_;
  State accept_all_ = LevenshteinDfa::kSink;
};

Result<LevenshteinDfa> LevenshteinDfa::build(std::string_view query, uint8_t max_distance, bool transposition,
                                             bool prefix) {
  if (max_distance > 2)
    return fail(SorvaneError::invalid_argument("The Levenshtein distance must be 0, 1 or 2"));
  const CharNfa nfa(code_points(query), max_distance, transposition);
  return DfaBuilder(nfa, max_distance, prefix).build();
}

LevenshteinDfa::State LevenshteinDfa::eval(std::string_view text) const {
  State s = initial_;
  for (char c : text) s = accept(s, static_cast<uint8_t>(c));
  return s;
}

}  // namespace sorvane
