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
#include <span>
#include <string>
#include <vector>

#include "sorvane/fst/fst.h"
#include "sorvane/query/boolean_query.h"
#include "sorvane/query/levenshtein.h"
#include "sorvane/query/weight.h"
#include "sorvane/schema/term.h"

namespace sorvane {

// Calls `on_key(key, output)` for each key of `fst` the automaton accepts,
// in ascending order. A damaged transducer is an IoError (InvalidData).
SorvaneError corrupt_fst(const fst::FstError& e);

template <class A>
Result<void> walk_automaton(const fst::Fst& f, const A& automaton,
                            const std::function<void(std::span<const uint8_t>, uint64_t)>& on_key) {
  using State = decltype(automaton.start());
  struct Frame {
    fst::FstNode node;
    State state;
    uint64_t out;
    size_t next;
  };
  auto root = f.node(f.root());
  if (!root) return fail(corrupt_fst(root.error()));
  const State start = automaton.start();
  if (!automaton.can_match(start)) return {};
  std::vector<uint8_t> key;
  if (root->is_final() && automaton.is_match(start)) on_key(key, root->final_output());
  std::vector<Frame> stack;
  stack.push_back({*root, start, 0, 0});
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next >= top.node.ntrans()) {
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
    if (target->is_final() && automaton.is_match(next)) on_key(key, out + target->final_output());
    stack.push_back({*target, next, out, 0});
  }
  return {};
}


template <class A>
class AutomatonWeight final : public Weight {
 public:
  AutomatonWeight(Field field, std::shared_ptr<const A> automaton)
      : field_(field), automaton_(std::move(automaton)) {}
  Result<BoxedScorer> scorer(const SegmentReader& reader, float boost) const override;
  // "AutomatonScorer" with 1.0, or InvalidArgument "Document does not exist".
  Result<Explanation> explain(const SegmentReader& reader, uint32_t doc) const override;

 private:
  Field field_;
  std::shared_ptr<const A> automaton_;
};

// Terms within `distance` (0 to 2) edits of the term's text.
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
