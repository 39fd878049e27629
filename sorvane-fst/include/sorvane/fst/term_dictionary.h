#pragma once
// The term file of one field: the transducer dictionary (transducer, term
// info store and their trailer) followed by the dictionary type word, u32
// LE, 1 for the transducer dictionary, the only type this engine reads.
//
// This level checks and strips the type word; the transducer dictionary's
// inner layout is read by the inverted index from `transducer_dictionary`.
#include <cstdint>

#include "sorvane/common/file_slice.h"
#include "sorvane/common/io_error.h"

namespace sorvane::fst {

inline constexpr uint32_t TERM_DICTIONARY_TYPE_FST = 1;

class TermDictionary {
 public:
  // Other type words: Other "Unsupported dictionary type, expected 1,
  // found {}"; fewer than 4 bytes: UnexpectedEof "failed to fill whole
  // buffer".
  static IoResult<TermDictionary> open(const FileSlice& file);
  // The dictionary with no terms, over a file built once per process.
  static TermDictionary empty();

  const FileSlice& transducer_dictionary() const { return body_; }

 private:
  FileSlice body_;
};

// The term file holding no terms: the FST without keys, an empty term info
// store, its length, the dictionary version 1 and the type word.
const OwnedBytes& empty_term_file();

}  // namespace sorvane::fst
