// Context assembly: retrieved chunks become one XML document for a language
// model's prompt.
#include <algorithm>
#include <cmath>
#include <numeric>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/utf8.h"
#include "fenwix/query/search/search.h"
#include "fenwix/vec/distance.h"

namespace fenwix::query::search {
namespace {

// Code point of the well-formed sequence of `len` bytes at p.
std::uint32_t decode(const unsigned char* p, std::size_t len) {
  switch (len) {
    case 1: return p[0];
    case 2: return ((p[0] & 0x1Fu) << 6) | (p[1] & 0x3Fu);
    case 3: return ((p[0] & 0x0Fu) << 12) | ((p[1] & 0x3Fu) << 6) | (p[2] & 0x3Fu);
    default:
      return ((p[0] & 0x07u) << 18) | ((p[1] & 0x3Fu) << 12) | ((p[2] & 0x3Fu) << 6) |
             (p[3] & 0x3Fu);
  }
}

bool xml_char(std::uint32_t cp) {
  if (cp < 0x20) return cp == 0x9 || cp == 0xA || cp == 0xD;
  return cp != 0xFFFE && cp != 0xFFFF;  // surrogates never decode from well-formed UTF-8
}

// Appends `text` escaped, dropping what an XML 1.0 document cannot hold
// (forbidden control characters, U+FFFE/U+FFFF, bytes that are not UTF-8).
void append_escaped(std::string& out, std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t len = common::utf8::sequence_length(text, i);
    if (len == 0) {
      ++i;
      continue;
    }
    const std::uint32_t cp = decode(p + i, len);
    if (xml_char(cp)) {
      switch (cp) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        default: out.append(text.data() + i, len);
      }
    }
    i += len;
  }
}

// Cosine distance of two embeddings; embeddings of different lengths are
// never near each other.
float embedding_distance(const std::vector<float>& a, const std::vector<float>& b) {
  if (a.size() != b.size()) return 1.0f;
  return vec::cosine_distance(a, b);
}

// Ascending, NaN after every number (a strict weak order).
bool distance_less(float a, float b) {
  if (std::isnan(a)) return false;
  if (std::isnan(b)) return true;
  return a < b;
}

}  // namespace

std::string xml_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_escaped(out, text);
  return out;
}

ContextResult assemble_context(std::span<const ContextChunk> chunks, const ContextOptions& options) {
  std::vector<std::size_t> order(chunks.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return distance_less(chunks[a].distance, chunks[b].distance);
  });

  // Of near-duplicates the one retrieved best (lowest distance) survives.
  std::vector<std::size_t> kept;
  std::vector<std::size_t> kept_with_embedding;
  for (std::size_t i : order) {
    const auto& c = chunks[i];
    if (c.embedding) {
      bool dup = false;
      for (std::size_t k : kept_with_embedding) {
        if (embedding_distance(*c.embedding, *chunks[k].embedding) < options.dedup_threshold) {
          dup = true;
          break;
        }
      }
      if (dup) continue;
      kept_with_embedding.push_back(i);
    }
    kept.push_back(i);
  }

  // Documents in order of first appearance (their best distance).
  std::vector<std::string_view> doc_order;
  std::vector<std::vector<std::size_t>> doc_chunks;
  for (std::size_t i : kept) {
    const std::string_view id = chunks[i].document_id;
    auto it = std::find(doc_order.begin(), doc_order.end(), id);
    if (it == doc_order.end()) {
      doc_order.push_back(id);
      doc_chunks.emplace_back();
      doc_chunks.back().push_back(i);
    } else {
      doc_chunks[static_cast<std::size_t>(it - doc_order.begin())].push_back(i);
    }
  }
  if (options.group_by_document) {
    for (auto& list : doc_chunks)
      std::stable_sort(list.begin(), list.end(), [&](std::size_t a, std::size_t b) {
        return chunks[a].chunk_index < chunks[b].chunk_index;
      });
  }

  // max_tokens x 4 saturates rather than wrapping to a tiny budget.
  const std::uint64_t budget =
      options.max_tokens > UINT64_MAX / 4 ? UINT64_MAX : options.max_tokens * 4;
  ContextResult result;
  std::string& out = result.text;
  out = "<context>\n";
  bool stopped = false;
  for (std::size_t d = 0; d < doc_order.size() && !stopped; ++d) {
    const auto& first = chunks[doc_chunks[d].front()];
    out += "  <document id=\"";
    append_escaped(out, first.document_id);
    out += "\" title=\"";
    append_escaped(out, first.document_title.value_or(""));
    out += "\" source=\"";
    append_escaped(out, first.source_uri.value_or(""));
    out += "\">\n";
    std::uint64_t written = 0;
    for (std::size_t i : doc_chunks[d]) {
      if (written >= options.max_chunks_per_document) break;
      if (out.size() >= budget) {
        stopped = true;
        break;
      }
      const auto& c = chunks[i];
      out += fmt::format("    <chunk index=\"{}\" section=\"", c.chunk_index);
      append_escaped(out, c.section_path.value_or(""));
      out += "\">\n      <text>";
      append_escaped(out, c.chunk_text);
      out += "</text>\n    </chunk>\n";
      ++written;
      ++result.chunk_count;
    }
    out += "  </document>\n";
  }
  out += "</context>";
  result.token_estimate = out.size() / 4;
  return result;
}

}  // namespace fenwix::query::search
