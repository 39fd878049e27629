// The term splitter of the table-level text features: BM25 corpus statistics
// (write time and scoring), per-file bloom filters and their probes. Stored
// statistics and filters are only meaningful while every writer and reader
// splits text exactly alike, so these rules are part of the stored formats:
//
// 1. A character is alphanumeric when it is an ASCII letter or digit, or
//    (above ASCII) has the Unicode property Alphabetic or the general
//    category Nd, Nl or No. Every other character separates pieces and is
//    dropped. Bytes that are not well-formed UTF-8 separate too.
// 2. A piece is kept when its UTF-8 encoding, as it stands in the text, is
//    at least 2 bytes long (single ASCII letters and digits are dropped, a
//    single non-ASCII letter is kept).
// 3. A kept piece is lower-cased with the full default Unicode mapping (one
//    character may become several) and the Final_Sigma rule, nothing else:
//    no normalisation, stop words, stemming or length limit.
//
// Unicode properties and case mappings come from ICU. Pure functions; safe
// from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace fenwix::query::text {

// The terms of `text` in text order, repeats kept. Never fails.
std::vector<std::string> tokenize_terms(std::string_view text);

// The iteration step behind tokenize_terms: from byte position `pos`, finds
// the next kept piece, stores it lower-cased in `out` (replacing its
// content), moves `pos` past it and answers true; false at the end (pos is
// then text.size()).
bool next_term_piece(std::string_view text, std::size_t& pos, std::string& out);

}  // namespace fenwix::query::text
