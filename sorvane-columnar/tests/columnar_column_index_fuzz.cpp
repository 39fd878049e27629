// Fuzz target for open_column_index: any bytes give an index or an error;
// lookups on an opened index stay inside its bytes and end.
#include <cstdint>
#include <string>
#include <vector>

#include "sorvane/columnar/column_index/column_index.h"

using namespace sorvane;
using namespace sorvane::columnar;

extern "C" void fenwix_fuzz_seeds(std::vector<std::string>* out) {
  auto add = [&](const SerializableColumnIndex& idx) {
    VecWriter w;
    if (write_column_index(idx, w)) out->emplace_back(w.bytes().begin(), w.bytes().end());
  };
  std::vector<uint32_t> sparse = {1, 3, 70000}, dense;
  for (uint32_t i = 0; i < 6000; ++i) dense.push_back(2 * i + 1);
  SpanSource<uint32_t> s1(sparse), s2(dense);
  add(SerializableColumnIndex::optional(s1, 70001));
  add(SerializableColumnIndex::optional(s2, 13000));
  std::vector<uint64_t> offsets = {0, 3, 3, 3, 7};
  SpanSource<uint64_t> s3(offsets);
  add(SerializableColumnIndex::multivalued(s3));
  add(SerializableColumnIndex::full());
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto idx = open_column_index(OwnedBytes(std::vector<uint8_t>(data, data + size)));
  if (!idx) return 0;
  volatile uint32_t sink = 0;
  uint32_t num_docs = 100;
  if (auto* o = idx->as_optional()) {
    num_docs = o->num_rows();
    const uint32_t nn = o->num_non_null_rows();
    auto cursor = o->select_cursor();
    for (uint32_t k = 0; k < nn && k < 20000; k += 1 + k / 64) sink = sink + cursor.select(k);
    sink = sink + cursor.select(nn);
    (void)idx->check_value_count(nn);
  } else if (auto* m = idx->as_multivalued()) {
    num_docs = m->num_docs();
  }
  for (uint32_t d = 0; d < num_docs && d < 5000; ++d) {
    const RowRange r = idx->value_row_ids(d);
    sink = sink + r.start + r.end;
  }
  sink = sink + idx->value_row_ids(num_docs).end + idx->value_row_ids(~uint32_t{0}).end;
  std::vector<uint32_t> batch;
  for (uint32_t p = 0; p < 300; p += 7) batch.push_back(p);
  idx->select_batch_in_place(0, batch);
  return 0;
}
