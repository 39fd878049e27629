// Fuzz target over the data-file tail and section parsers: the footer-start
// rule, section headers and trailers, offset texts, and every reader operation
// on a whole (mutated) data file. Nothing may read out of bounds, allocate
// what the input does not justify, or panic.
#include <cstdint>
#include <string>
#include <vector>

#include "file_fixtures.h"
#include "fenwix/file/layout.h"
#include "fenwix/file/reader.h"
#include "fenwix/file/writer.h"

namespace file = fenwix::file;
namespace fxp = fenwix::parquet;
namespace core = fenwix::core;
using fenwix::Result;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> in(data, size);
  (void)file::parse_parquet_tail(in);
  if (size >= file::kSectionHeaderLen) (void)file::parse_section_header(in.first(64));
  if (size >= file::kTrailerLen) {
    file::SectionTrailer t;
    std::array<std::uint8_t, 4> found;
    (void)file::parse_section_trailer(in.last(file::kTrailerLen), &t, &found);
  }
  (void)file::parse_offset_text(
      std::string_view(reinterpret_cast<const char*>(data), std::min<std::size_t>(size, 24)));

  auto bytes = fxp::bytes_from_vector(std::vector<std::uint8_t>(data, data + size));
  file::VectorFileReader r(bytes, "a", 4);
  (void)r.footer_offset();
  (void)r.column_footer_offset("b");
  (void)r.has_column_footer_offset("b");
  (void)r.section_header();
  (void)r.read_centroid();
  (void)r.read_fts_blob();
  (void)r.load_column_index("a");
  (void)r.load_column_index("b");
  (void)r.load_index_checked();
  return 0;
}

extern "C" void fenwix_fuzz_seeds(std::vector<std::string>* out) {
  using namespace file::testing;
  auto a = policy("a", 4), b = policy("b", 3, core::Precision::F16);
  auto batch = ids_and_texts(12);
  file::Vectors va = random_vectors(12, 4, 1), vb = random_vectors(12, 3, 2);
  file::VectorFileWriter w;
  w.index = file::index_build::Hnsw{};
  file::VectorColumn one[] = {{&a, &va}};
  file::VectorColumn two[] = {{&a, &va}, {&b, &vb}};
  auto add = [&](const Result<fxp::Bytes>& f) {
    if (f) out->emplace_back(reinterpret_cast<const char*>((*f)->data()), (*f)->size());
  };
  add(file::write_multi(w, *batch, one));
  w.fts_blob = fxp::bytes_from_vector({'F', 'F', 'T', 'S', 1, 2, 3});
  add(file::write_multi(w, *batch, two));
  core::IvfPqConfig c;
  c.nlist = 2;
  c.nprobe = 1;
  c.pq_m = 2;
  c.pq_k = 4;
  c.max_iter = 2;
  w.index = file::index_build::IvfPq{c};
  add(file::write_multi(w, *batch, one));
}
