#pragma once
// AutomatonWeight: the documents of every term of a field that a byte
// automaton accepts, all scored the same (the boost). The walk follows the
// term dictionary's transducer and the automaton together and never
// enters a branch the automaton can no longer accept.
//
// An automaton offers start(), accept(state, byte), can_match(state) and
// is_match(state) over a copyable state; LevenshteinDfa (FuzzyTermQuery)
// and FstSetAutomaton (TermSetQuery) are the two used.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sorvane/fst/fst.h"
#include "sorvane/query/boolean_query.h"
#include "sorvane/query/levenshtein.h"
#include "sorvane/query/weight.h"
#include "sorvane/schema/term.h"

namespace sorvane {

// A damaged transducer is an IoError (InvalidData).
SorvaneError corrupt_fst(const fst::FstError& e);

// Calls `on_key(key, output)` for each key of `fst` that starts with
// `prefix` and that the automaton accepts, in ascending order. The
// automaton reads every byte of a key, the prefix's included; branches off
// the prefix are never entered.
template <class A>
Result<void> walk_automaton(const fst::Fst& f, const A& automaton,
                            const std::function<void(std::span<const uint8_t>, uint64_t)>& on_key,
                            std::span<const uint8_t> prefix = {}) {
  using State = decltype(automaton.start());
  struct Frame {
    fst::FstNode node;
    State state;
    uint64_t out;
    size_t next;
    size_t end;  // one past the last transition to take
  };
  auto root = f.node(f.root());
  if (!root) return fail(corrupt_fst(root.error()));
  const State start = automaton.start();
  if (!automaton.can_match(start)) return {};
  std::vector<uint8_t> key;
  // Inside the prefix a node has one transition to take, or none.
  auto frame = [&](const fst::FstNode& node, const State& state, uint64_t out, size_t depth) {
    if (depth >= prefix.size()) return Frame{node, state, out, 0, node.ntrans()};
    const std::optional<size_t> i = node.find_input(prefix[depth]);
    return i ? Frame{node, state, out, *i, *i + 1} : Frame{node, state, out, 0, 0};
  };
  if (prefix.empty() && root->is_final() && automaton.is_match(start)) on_key(key, root->final_output());
  std::vector<Frame> stack;
  stack.push_back(frame(*root, start, 0, 0));
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next >= top.end) {
      stack.pop_back();
      if (!key.empty()) key.pop_back();
      continue;
    }
    const fst::Transition t = top.node.transition(top.next++);
    const State next = automaton.accept(top.state, t.input);
    if (!automaton.can_match(next)) continue;
    auto target = f.node(t.target);
    if (!target) return fail(corrupt_fst(target.error()));
    const uint64_t out = top.out + t.out;
    key.push_back(t.input);
    if (key.size() >= prefix.size() && target->is_final() && automaton.is_match(next))
      on_key(key, out + target->final_output());
    stack.push_back(frame(*target, next, out, key.size()));
  }
  return {};
}

template <class A>
class AutomatonWeight final : public Weight {
 public:
  // `json_path_bytes`: on a JSON field, the bytes every term of the
  // query's path and type starts with; only those terms are walked.
  AutomatonWeight(Field field, std::shared_ptr<const A> automaton,
                  std::optional<std::vector<uint8_t>> json_path_bytes = std::nullopt)
      : field_(field), automaton_(std::move(automaton)), json_path_bytes_(std::move(json_path_bytes)) {}
  Result<BoxedScorer> scorer(const SegmentReader& reader, float boost) const override;
  // "AutomatonScorer" with 1.0, or InvalidArgument "Document does not exist".
  Result<Explanation> explain(const SegmentReader& reader, uint32_t doc) const override;

 private:
  Field field_;
  std::shared_ptr<const A> automaton_;
  std::optional<std::vector<uint8_t>> json_path_bytes_;
};

// Terms within `distance` (0 to 2) edits of the term's text. On a JSON
// field only the terms of the term's own path and type are candidates:
// edits never reach into the path.
class FuzzyTermQuery final : public Query {
 public:
  FuzzyTermQuery(Term term, uint8_t distance, bool transposition_cost_one, bool prefix = false)
      : term_(std::move(term)), distance_(distance), transposition_(transposition_cost_one), prefix_(prefix) {}
  // InvalidArgument for a distance above 2; SchemaError for a field that
  // is not indexed.
  Result<std::unique_ptr<Weight>> weight(const EnableScoring& scoring) const override;
  std::unique_ptr<Query> box_clone() const override { return std::make_unique<FuzzyTermQuery>(*this); }

 private:
  Term term_;
  uint8_t distance_;
  bool transposition_;
  bool prefix_;
};

// Documents holding any of the terms; one automaton weight per field,
// joined as optional clauses.
class TermSetQuery final : public Query {
 public:
  explicit TermSetQuery(std::vector<Term> terms);
  Result<std::unique_ptr<Weight>> weight(const EnableScoring& scoring) const override;
  std::unique_ptr<Query> box_clone() const override { return std::make_unique<TermSetQuery>(*this); }

 private:
  std::map<Field, std::vector<std::string>> terms_;  // value bytes, sorted, unique
};

// SchemaError "Field {quoted} is not indexed." unless the field is.
Result<void> check_indexed(const Schema& schema, Field field);

}  // namespace sorvane
