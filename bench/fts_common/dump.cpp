// Writes a corpus one document per line (space-joined tokens), so that
// Python peers index exactly the tokens the C++ benchmarks index.
//   fts_corpus_dump zipf NUM_DOCS OUT
//   fts_corpus_dump man MAN_LIST OUT
#include <cstdio>
#include <cstdlib>
#include <string>

#include "corpus.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s zipf NUM_DOCS OUT | man MAN_LIST OUT\n", argv[0]);
    return 2;
  }
  const std::string kind = argv[1];
  const fts_bench::Corpus c = kind == "zipf" ? fts_bench::load_corpus(kind, std::strtoull(argv[2], nullptr, 10), "")
                                             : fts_bench::load_corpus(kind, 0, argv[2]);
  c.write_lines(argv[3]);
  std::fprintf(stderr, "%s: %zu documents, %llu tokens, %zu distinct\n", c.name.c_str(), c.docs.size(),
               static_cast<unsigned long long>(c.total_tokens()), c.vocab.size());
  return 0;
}
