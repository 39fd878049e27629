#include "fenwix/query/writer/working_memory.h"

#include <algorithm>
#include <cmath>

#include <arrow/api.h>

namespace fenwix::query {
namespace {

constexpr float kEpsilon = 1.1920929e-7f;  // 2^-23

float norm(std::span<const float> v) {
  float s = 0.0f;
  for (float x : v) s += x * x;
  return std::sqrt(s);
}

}  // namespace

void WorkingMemoryBuffer::push(MemoryEntry entry) {
  if (max_rows_ == 0) return;
  while (entries_.size() >= max_rows_) entries_.pop_front();
  entries_.push_back(std::move(entry));
}

std::vector<std::pair<float, const MemoryEntry*>> WorkingMemoryBuffer::search(
    std::span<const float> query, std::size_t top_k) const {
  std::vector<std::pair<float, const MemoryEntry*>> out;
  if (top_k == 0 || entries_.empty()) return out;
  const float qn = norm(query);
  out.reserve(entries_.size());
  for (const auto& e : entries_) {
    const float en = norm(e.embedding);
    const std::size_t n = std::min(query.size(), e.embedding.size());
    float dot = 0.0f;
    for (std::size_t i = 0; i < n; ++i) dot += query[i] * e.embedding[i];
    const float denom = qn * en;
    out.emplace_back(denom < kEpsilon ? 1.0f : 1.0f - dot / denom, &e);
  }
  // A total order (NaN last): a NaN would break the sort's ordering rule.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    const bool an = std::isnan(a.first), bn = std::isnan(b.first);
    if (an || bn) return !an && bn;
    return a.first < b.first;
  });
  if (out.size() > top_k) out.resize(top_k);
  return out;
}

Status WorkingMemoryBuffer::drain_to_table(runtime::Runtime& rt, TableWriter& writer) {
  if (entries_.empty()) return {};
  arrow::StringBuilder texts;
  arrow::FloatBuilder importance;
  Vectors embeddings;
  embeddings.reserve(entries_.size());
  for (const auto& e : entries_) {
    if (auto st = texts.Append(e.text); !st.ok()) return fail(CoreError::arrow(st.message()));
    if (auto st = importance.Append(e.importance); !st.ok())
      return fail(CoreError::arrow(st.message()));
    embeddings.push_back(e.embedding);
  }
  std::shared_ptr<arrow::Array> a, b;
  if (auto st = texts.Finish(&a); !st.ok()) return fail(CoreError::arrow(st.message()));
  if (auto st = importance.Finish(&b); !st.ok()) return fail(CoreError::arrow(st.message()));
  auto schema = arrow::schema({arrow::field("chunk_text", arrow::utf8(), false),
                               arrow::field("importance_score", arrow::float32(), false)});
  auto batch = arrow::RecordBatch::Make(schema, a->length(), {a, b});
  FX_TRY(writer.write_batch(rt, *batch, embeddings));
  entries_.clear();
  return {};
}

}  // namespace fenwix::query
