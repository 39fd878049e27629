#pragma once
// Ordered walks over an FST between optional bounds, the union of several
// walks, and the term streamer of a term dictionary.
//
// A stream keeps a sticky error: when it meets a corrupt node it ends and
// `error()` holds the reason. Callers check it once `next` gives nothing.
// Streams belong to one caller at a time; a yielded key is a view valid
// until the next step.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "sorvane/fst/fst.h"

namespace sorvane::fst {

// One side of a key range.
struct Bound {
  enum class Kind : uint8_t { Unbounded, Included, Excluded };
  Kind kind = Kind::Unbounded;
  std::vector<uint8_t> key;

  static Bound unbounded() { return {}; }
  static Bound included(std::span<const uint8_t> k) { return {Kind::Included, {k.begin(), k.end()}}; }
  static Bound excluded(std::span<const uint8_t> k) { return {Kind::Excluded, {k.begin(), k.end()}}; }
  bool is_unbounded() const { return kind == Kind::Unbounded; }
  // Whether `k` lies above this bound taken as an upper bound.
  bool exceeded_by(std::span<const uint8_t> k) const;
  // Whether `k` lies below this bound taken as a lower bound.
  bool not_reached_by(std::span<const uint8_t> k) const;
};

struct StreamItem {
  std::span<const uint8_t> key;
  uint64_t output = 0;
};

class FstStream {
 public:
  // The next (key, output) in ascending byte order within the bounds; after
  // nothing, always nothing.
  std::optional<StreamItem> next();
  const std::optional<FstError>& error() const { return error_; }

 private:
  friend class FstStreamBuilder;
  struct Frame {
    FstNode node;
    size_t next = 0;
    bool done = false;
    uint64_t out = 0;
  };
  void fail(FstError e);

  Fst fst_;
  std::vector<uint8_t> key_;
  std::optional<uint64_t> pending_empty_;
  std::vector<Frame> stack_;
  Bound upper_;
  std::optional<FstError> error_;
};

class FstStreamBuilder {
 public:
  explicit FstStreamBuilder(Fst fst) : fst_(std::move(fst)) {}
  FstStreamBuilder& ge(std::span<const uint8_t> k) { lower_ = Bound::included(k); return *this; }
  FstStreamBuilder& gt(std::span<const uint8_t> k) { lower_ = Bound::excluded(k); return *this; }
  FstStreamBuilder& le(std::span<const uint8_t> k) { upper_ = Bound::included(k); return *this; }
  FstStreamBuilder& lt(std::span<const uint8_t> k) { upper_ = Bound::excluded(k); return *this; }
  FstStreamBuilder& lower(Bound b) { lower_ = std::move(b); return *this; }
  FstStreamBuilder& upper(Bound b) { upper_ = std::move(b); return *this; }
  // Positions a stream at the lower bound.
  FstStream into_stream() const;

 private:
  Fst fst_;
  Bound lower_;
  Bound upper_;
};

// Union of several streams: each distinct key once, ascending, with the
// (stream number, output) of every stream holding it; the first entry has
// the smallest output, the order of the others is unspecified. An error of
// any input ends the union with that error.
class FstUnion {
 public:
  struct StreamValue {
    size_t index = 0;
    uint64_t output = 0;
  };
  struct Item {
    std::span<const uint8_t> key;
    std::span<const StreamValue> values;
  };

  explicit FstUnion(std::vector<FstStream> streams);
  std::optional<Item> next();
  const std::optional<FstError>& error() const { return error_; }

 private:
  struct Cursor {
    size_t index = 0;
    std::vector<uint8_t> key;
    uint64_t output = 0;
  };
  void refill(Cursor c);

  std::vector<FstStream> streams_;
  std::vector<Cursor> heap_;
  std::optional<Cursor> current_;
  std::vector<StreamValue> values_;
  std::optional<FstError> error_;
};

// A stream over a term dictionary's transducer: the current term and its
// ordinal (the transducer's output).
class TermStreamer {
 public:
  explicit TermStreamer(FstStream stream) : stream_(std::move(stream)) { term_.reserve(100); }
  // Moves to the next term; false at the end or on error (check `error`).
  bool advance();
  std::span<const uint8_t> key() const { return term_; }
  uint64_t term_ord() const { return term_ord_; }
  const std::optional<FstError>& error() const { return stream_.error(); }

 private:
  FstStream stream_;
  std::vector<uint8_t> term_;
  uint64_t term_ord_ = 0;
};

}  // namespace sorvane::fst
