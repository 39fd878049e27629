// Fuzz target for the document store reader: open, look up documents and
// iterate the raw documents of any bytes. Every input must give values or
// errors, never a crash, an assertion or a read outside the input.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sorvane/store/store_reader.h"
#include "sorvane/store/store_writer.h"

using namespace sorvane;

namespace {
struct Sink final : TerminatingWrite {
  std::vector<uint8_t>* out;
  explicit Sink(std::vector<uint8_t>* o) : out(o) {}
  IoResult<size_t> write(std::span<const uint8_t> b) override {
    out->insert(out->end(), b.begin(), b.end());
    return b.size();
  }
  IoResult<void> flush() override { return {}; }
  IoResult<void> terminate() override { return {}; }
};
}  // namespace

extern "C" void fenwix_fuzz_seeds(std::vector<std::string>* out) {
  for (uint64_t block_size : {1, 16, 64}) {
    std::vector<uint8_t> bytes;
    auto w = StoreWriter::create(std::make_unique<Sink>(&bytes), Compressor::None, block_size, false);
    for (int i = 0; i < 30; ++i) (void)w->store_bytes(std::vector<uint8_t>(static_cast<size_t>(i % 5), 7));
    (void)w->close();
    out->emplace_back(bytes.begin(), bytes.end());
  }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> bytes(data, data + size);
  auto r = StoreReader::open(FileSlice(bytes), 2);
  if (!r) return 0;
  for (uint32_t d = 0; d < 40; ++d) {
    auto doc = r->get_document_bytes(d);
    if (doc && doc->len() > size) __builtin_trap();
  }
  (void)r->get_document_bytes(UINT32_MAX);
  auto it = r->iter_raw_docs();
  for (int n = 0; n < 100000; ++n) {
    auto d = it.next();
    if (!d) break;
  }
  return 0;
}
