// Fuzz target for ColumnarReader::open and the opening of every column: any
// bytes give a reader or an error, and everything opened reads inside its
// bytes.
#include <cstdint>
#include <string>
#include <vector>

#include "columnar_sample.h"

using namespace sorvane;
using namespace sorvane::columnar;

extern "C" void fenwix_fuzz_seeds(std::vector<std::string>* out) {
  for (uint32_t rows : {0u, 1u, 40u}) {
    auto f = testing::sample_columnar(rows);
    out->emplace_back(f.begin(), f.end());
  }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)testing::open_everything(std::vector<uint8_t>(data, data + size));
  return 0;
}
