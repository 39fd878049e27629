#pragma once
// The document store's block compression, as the index settings name it and
// the store footer stores it (one byte). Only "none" exists here: "lz4" and
// "zstd" are known names that the settings reader refuses.
#include <cstdint>

namespace sorvane {

// "none" copies bytes unchanged; stored as compressor id 0.
enum class Compressor : uint8_t { None = 0 };

}  // namespace sorvane
