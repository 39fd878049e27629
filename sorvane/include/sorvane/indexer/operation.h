#pragma once
// The operations an index writer hands its indexing workers.
#include <cstdint>

#include "sorvane/schema/document/owned_value.h"

namespace sorvane {

struct AddOperation {
  uint64_t opstamp = 0;
  Document document;
};

}  // namespace sorvane
