#pragma once
// The in-memory inverted index of a segment being built. Every indexed
// field has a PostingsWriter; all of them record into one IndexingContext:
// a term map keyed by the complete term bytes (field id, type code, value;
// for JSON the path id, leaf type and value) whose records are the terms'
// recorders, and a postings arena holding the recorders' streams.
//
// Owned by one segment writer on one thread; nothing is shared or locked.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "sorvane/error.h"
#include "sorvane/indexer/doc_id_mapping.h"
#include "sorvane/postings/recorder.h"
#include "sorvane/schema/path_to_unordered_id.h"
#include "sorvane/schema/schema.h"
#include "sorvane/schema/term.h"
#include "sorvane/stacker/arena_hashmap.h"
#include "sorvane/tokenizer/tokenized_string.h"

namespace sorvane {

// Tokens longer than this many bytes are dropped (with a warning).
inline constexpr size_t kMaxTokenLen = 65530;

// The term map. Its records are of the recorder kind of each term's field,
// written with mutate_or_create_as; the value type is only a placeholder.
using TermMap = stacker::SharedArenaHashMap<uint8_t>;

struct IndexingContext {
  // A table of `table_size` slots (a power of two) and one page per arena;
  // `max_arena_pages` only lowers each arena's page limit (tests).
  explicit IndexingContext(uint32_t table_size, uint32_t max_arena_pages = stacker::kMaxPages);
  IndexingContext(IndexingContext&&) noexcept = default;

  TermMap term_index;
  stacker::MemoryArena term_arena;      // keys and records of term_index
  stacker::MemoryArena postings_arena;  // the recorders' block lists
  PathToUnorderedId path_to_unordered_id;

  // 8 bytes per table slot and 1 MiB per page of both arenas. The table is
  // counted at least at the size asked for, whatever it holds now.
  uint64_t mem_usage() const {
    return std::max(term_index.mem_usage(), reserved_table_bytes) + term_arena.mem_usage() +
           postings_arena.mem_usage();
  }

  // A small batch meets a few thousand terms: the table starts at most this
  // large and doubles as it fills (terms are sorted before they are written,
  // so its size never shows in a segment).
  static constexpr uint32_t kFirstTableSlots = 1u << 14;
  uint64_t reserved_table_bytes = 0;
};

// The running position state of one text stream of a document's field (or
// of one JSON path): tokens indexed so far, and where the next value starts.
struct IndexingPosition {
  uint32_t num_tokens = 0;
  uint32_t end_position = 0;
};

// The positions of one JSON field of one document, per path id.
class PathPositionMap {
 public:
  IndexingPosition& get_position_for_path(uint32_t path_id) { return map_[path_id]; }
  void clear() { map_.clear(); }

 private:
  std::unordered_map<uint32_t, IndexingPosition> map_;
};

// One term of the term map as serialization visits it.
struct TermEntry {
  Field field = 0;
  uint32_t ordered_path_id = 0;  // 0 outside JSON fields
  // After the 5-byte header; for JSON after the path id too (so starting
  // with the leaf's type code).
  std::span<const uint8_t> value;
  uint32_t record_addr = 0;  // the recorder's address in the term arena
  // The first 8 bytes of `value` big-endian, zero-padded: most comparisons
  // of the sort are decided by it without touching the arena.
  uint64_t value_prefix = 0;
};

class PostingsWriter {
 public:
  virtual ~PostingsWriter() = default;
  // Records one occurrence of `term` (its complete bytes) at the position.
  // Errors: arena exhaustion.
  virtual IoResult<void> subscribe(uint32_t doc, uint32_t position, const Term& term,
                                   IndexingContext& ctx) = 0;
  // Replays the field's terms, already in term order, into the sink.
  // `ordered_paths` names JSON paths by ordered id; `mapping` (may be null)
  // renumbers documents.
  virtual Result<void> serialize(std::span<const TermEntry> terms,
                                 std::span<const std::string> ordered_paths,
                                 const DocIdMapping* mapping, const IndexingContext& ctx,
                                 FieldPostingsSink& sink) const = 0;
  // Indexes every token of the stream: the term buffer holds the field
  // header (and JSON path part) on entry and again on return; each token's
  // bytes are appended to it in turn. Positions start at pos.end_position;
  // afterwards end_position is one past the last position covered plus a
  // gap of 1, and pos.num_tokens counts the tokens indexed. Tokens over
  // kMaxTokenLen bytes are dropped with a warning and not counted.
  virtual IoResult<void> index_text(uint32_t doc, TokenStream& stream, Term& term_buffer,
                                    IndexingContext& ctx, IndexingPosition& pos) = 0;
  // Occurrences subscribed so far (tokens and whole values).
  virtual uint64_t total_num_tokens() const = 0;
};

// The writer of a field entry: by record option for text and JSON fields
// (JSON fields keep non-text leaves in a doc-only writer), doc-only for the
// other types.
std::unique_ptr<PostingsWriter> postings_writer_for_field(const FieldEntry& entry);

// One writer per schema field, by field id.
class PerFieldPostingsWriter {
 public:
  explicit PerFieldPostingsWriter(const Schema& schema);
  PostingsWriter& get_for_field(Field field) { return *writers_.at(field); }
  const PostingsWriter& get_for_field(Field field) const { return *writers_.at(field); }

 private:
  std::vector<std::unique_ptr<PostingsWriter>> writers_;
};

}  // namespace sorvane
