// Fuzz target for the core's readers of stored bytes: the footer split,
// the managed list (.managed.json) and the composite table. The first byte
// picks the reader. Every input must give a value or an error, never a
// crash, an assertion or a read outside the input.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "sorvane/composite/composite_file.h"
#include "sorvane/directory/footer.h"
#include "sorvane/directory/managed_directory.h"
#include "sorvane/directory/ram_directory.h"

using namespace sorvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::vector<uint8_t> bytes(data + 1, data + size);
  switch (data[0] % 3) {
    case 0: {
      auto r = split_footer(FileSlice(bytes));
      if (r) {
        if (r->second.len() > bytes.size()) __builtin_trap();
        (void)check_footer_version(r->first);
        (void)r->second.read_bytes();
      }
      break;
    }
    case 1: {
      RamDirectory ram;
      (void)ram.atomic_write(kManagedFilepath, bytes);
      auto m = ManagedDirectory::wrap(ram.box_clone());
      if (m) (void)m->managed_files();
      break;
    }
    case 2: {
      auto c = CompositeFile::open(FileSlice(bytes));
      if (c) {
        if (c->data().len() > bytes.size()) __builtin_trap();
        for (uint32_t field = 0; field < 4; ++field) {
          if (auto s = c->open_read(field)) {
            if (s->end() > c->data().len()) __builtin_trap();
            (void)s->read_bytes();
          }
        }
      }
      break;
    }
  }
  return 0;
}
