#include "sorvane/query/automaton_weight.h"

#include <algorithm>

#include <fmt/format.h>

#include "sorvane/common/byte_writer.h"
#include "sorvane/common/debug_text.h"
#include "sorvane/fst/builder.h"

namespace sorvane {

SorvaneError corrupt_fst(const fst::FstError& e) {
  return SorvaneError(IoError(IoErrorKind::InvalidData, fmt::format("Fst data is corrupted: {}", e.to_string())));
}

template <class A>
Result<BoxedScorer> AutomatonWeight<A>::scorer(const SegmentReader& reader, float boost) const {
  BitSet bits = BitSet::with_max_value(reader.max_doc());
  auto index = reader.open_field_index(field_);
  if (!index) return fail(index.error());
  const TermDictionary& dict = (*index)->terms();
  std::vector<uint64_t> ords;
  std::span<const uint8_t> prefix;
  if (json_path_bytes_) prefix = *json_path_bytes_;
  auto walked = walk_automaton(
      dict.fst(), *automaton_, [&](std::span<const uint8_t>, uint64_t ord) { ords.push_back(ord); }, prefix);
  if (!walked) return fail(walked.error());
  for (uint64_t ord : ords) {
    auto info = dict.term_info_from_ord(ord);
    if (!info) return fail(SorvaneError(std::move(info.error())));
    auto postings = (*index)->block_postings_for_term_info(*info, IndexRecordOption::Basic);
    if (!postings) return fail(SorvaneError(std::move(postings.error())));
    while (postings->block_len() > 0) {
      for (size_t i = 0; i < postings->block_len(); ++i) {
        const uint32_t d = postings->doc(i);
        // A damaged list can name a document past the segment.
        if (d < reader.max_doc()) bits.insert(d);
      }
      postings->advance();
    }
  }
  return std::make_unique<ConstScorer>(std::make_unique<BitSetDocSet>(BitSetDocSet::from_bitset(std::move(bits))),
                                       boost);
}

template <class A>
Result<Explanation> AutomatonWeight<A>::explain(const SegmentReader& reader, uint32_t doc) const {
  auto s = scorer(reader, 1.0f);
  if (!s) return fail(s.error());
  if ((*s)->seek(doc) != doc) return fail(SorvaneError::invalid_argument("Document does not exist"));
  return Explanation("AutomatonScorer", 1.0f);
}

template class AutomatonWeight<LevenshteinDfa>;
template class AutomatonWeight<fst::FstSetAutomaton>;

Result<void> check_indexed(const Schema& schema, Field field) {
  const FieldEntry& entry = schema.get_field_entry(field);
  if (!entry.is_indexed())
    return fail(SorvaneError::schema_error(fmt::format("Field {} is not indexed.", debug_quote(entry.name))));
  return {};
}

Result<std::unique_ptr<Weight>> FuzzyTermQuery::weight(const EnableScoring& scoring) const {
  if (auto ok = check_indexed(scoring.schema(), term_.field()); !ok) return fail(ok.error());
  const auto value = term_.value_bytes();
  auto dfa = LevenshteinDfa::build(std::string_view(reinterpret_cast<const char*>(value.data()), value.size()),
                                   distance_, transposition_, prefix_);
  if (!dfa) return fail(dfa.error());
  // A JSON term's value is its path, the end-of-path byte, the type code,
  // then the text: the first three bound the walk.
  std::optional<std::vector<uint8_t>> path;
  if (scoring.schema().get_field_entry(term_.field()).field_type.kind() == FieldKind::JsonObject) {
    const auto end = std::find(value.begin(), value.end(), uint8_t{0});
    if (end != value.end() && end + 1 != value.end()) path.emplace(value.begin(), end + 2);
  }
  return std::make_unique<AutomatonWeight<LevenshteinDfa>>(
      term_.field(), std::make_shared<const LevenshteinDfa>(std::move(*dfa)), std::move(path));
}

TermSetQuery::TermSetQuery(std::vector<Term> terms) {
  for (const Term& t : terms) {
    const auto v = t.value_bytes();
    terms_[t.field()].emplace_back(reinterpret_cast<const char*>(v.data()), v.size());
  }
  for (auto& [field, values] : terms_) {
    std::sort(values.begin(), values.end());
    values.erase(std::unique(values.begin(), values.end()), values.end());
  }
}

Result<std::unique_ptr<Weight>> TermSetQuery::weight(const EnableScoring& scoring) const {
  std::vector<BooleanWeight::Clause> clauses;
  for (const auto& [field, values] : terms_) {
    if (auto ok = check_indexed(scoring.schema(), field); !ok) return fail(ok.error());
    VecWriter out;
    auto builder = fst::FstBuilder::create(out);
    FX_ASSERT(builder.has_value(), "an in-memory transducer opens");
    for (const auto& v : values)
      FX_ASSERT(builder->insert(std::span(reinterpret_cast<const uint8_t*>(v.data()), v.size()), 0).has_value(),
                "sorted unique keys");
    FX_ASSERT(builder->finish().has_value(), "an in-memory transducer closes");
    auto f = fst::Fst::open(OwnedBytes(out.take()));
    FX_ASSERT(f.has_value(), "the transducer just built opens");
    clauses.emplace_back(Occur::Should, std::make_unique<AutomatonWeight<fst::FstSetAutomaton>>(
                                            field, std::make_shared<const fst::FstSetAutomaton>(std::move(*f))));
  }
  return std::make_unique<BooleanWeight>(std::move(clauses), scoring.is_scoring_enabled());
}

}  // namespace sorvane
