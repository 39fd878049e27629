#pragma once
// The term dictionary of one field, as its ".term" sub-file keeps it:
//   transducer (term bytes -> term ordinal) | term info store (S bytes) |
//   u64 LE S | u32 LE 1 (version) | u32 LE 1 (dictionary type: transducer)
//
// TermDictionaryBuilder writes it term by term; TermDictionary opens it,
// checking the trailer, the transducer and the store before anything is
// kept. The opened dictionary is immutable and shared by searches without
// locks; it keeps its bytes alive.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "sorvane/common/byte_writer.h"
#include "sorvane/common/file_slice.h"
#include "sorvane/common/io_error.h"
#include "sorvane/fst/builder.h"
#include "sorvane/fst/fst.h"
#include "sorvane/fst/stream.h"
#include "sorvane/termdict/fst_termdict/term_info_store.h"

namespace sorvane {

inline constexpr uint32_t TERM_DICTIONARY_VERSION = 1;

// Writes one field's term file into `out`, which must outlive it.
class TermDictionaryBuilder {
 public:
  // Writes the transducer header; an I/O failure is returned.
  static IoResult<TermDictionaryBuilder> create(ByteWriter& out);

  // Adds the next term with the next ordinal (from 0). A key not strictly
  // greater than the previous one is an Other error carrying the
  // transducer's text ("duplicate key", "out of order key").
  IoResult<void> insert_key(std::span<const uint8_t> key);
  // Builds the transducer over `keys` (every term of the field, in term
  // order, ordinals from 0) on a helper thread while the caller writes the
  // postings and term infos, instead of key by key through insert_key. The
  // keys' bytes must stay in place until finish, which waits for it; the
  // file's bytes are those insert_key would give. Called before any key.
  void insert_keys_in_background(std::vector<std::span<const uint8_t>> keys);
  // The info of the term inserted last, in term order.
  IoResult<void> insert_term_info(const TermInfo& info) { return store_.write_term_info(info); }
  // Finishes the transducer, writes the store, its length, the version and
  // the dictionary type.
  IoResult<void> finish();

  uint64_t num_terms() const { return next_ord_; }
  // The key of ordinal `ord` given to insert_keys_in_background.
  std::span<const uint8_t> background_key(uint64_t ord) const;

 private:
  struct Background;
  struct BackgroundDeleter {
    void operator()(Background* b) const;
  };
  TermDictionaryBuilder(ByteWriter& out, fst::FstBuilder fst) : out_(&out), fst_(std::move(fst)) {}
  ByteWriter* out_;
  std::optional<fst::FstBuilder> fst_;
  std::unique_ptr<Background, BackgroundDeleter> background_;
  TermInfoStoreWriter store_;
  uint64_t next_ord_ = 0;
};

class TermStreamer;

class TermDictionary {
 public:
  // The whole term file: the dictionary type word (other than 1: Other
  // "Unsupported dictionary type, expected 1, found {}"), then the rest as
  // open_transducer_dictionary reads it.
  static IoResult<TermDictionary> open(const FileSlice& file);
  // No terms; shared, built once.
  static TermDictionary empty();

  uint64_t num_terms() const { return store_.num_terms(); }
  // The ordinal of `key`, or nothing.
  IoResult<std::optional<uint64_t>> term_ord(std::span<const uint8_t> key) const;
  IoResult<TermInfo> term_info_from_ord(uint64_t ord) const { return store_.get(ord); }
  IoResult<std::optional<TermInfo>> get(std::span<const uint8_t> key) const;

  // Every term, ascending, with its info.
  TermStreamer stream() const;
  // The terms between two bounds.
  TermStreamer range(fst::Bound lower, fst::Bound upper) const;

  const fst::Fst& fst() const { return fst_; }
  const TermInfoStore& term_info_store() const { return store_; }

 private:
  friend IoResult<TermDictionary> open_transducer_dictionary(const FileSlice& body);
  fst::Fst fst_;
  TermInfoStore store_;
};

// The term file without its type word: the last 12 bytes are u64 S and u32
// version (other than 1: Other "Unsupported fst version, expected 1, found
// {}"); S larger than what precedes the trailer, or a file shorter than 12
// bytes, is InvalidData; a transducer that does not open is InvalidData
// "Fst data is corrupted: {}"; a transducer whose key count differs from
// the store's term count is InvalidData.
IoResult<TermDictionary> open_transducer_dictionary(const FileSlice& body);

// A walk over a dictionary's terms with their ordinals and infos; it shares
// the dictionary's bytes. A damaged transducer or store ends it; `error`
// then says why.
class TermStreamer {
 public:
  // Moves to the next term; false at the end or on error.
  bool advance();
  std::span<const uint8_t> key() const { return inner_.key(); }
  uint64_t term_ord() const { return inner_.term_ord(); }
  // The info of the current term.
  const TermInfo& value() const { return info_; }
  const std::optional<IoError>& error() const { return error_; }

 private:
  friend class TermDictionary;
  TermStreamer(fst::TermStreamer inner, TermInfoStore store)
      : inner_(std::move(inner)), store_(std::move(store)) {}
  fst::TermStreamer inner_;
  TermInfoStore store_;
  TermInfo info_;
  std::optional<IoError> error_;
};

}  // namespace sorvane
