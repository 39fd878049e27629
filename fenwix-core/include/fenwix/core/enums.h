// The four small closed enumerations of the system. Each is one byte whose
// number is the variant's position; the spellings per place (JSON records,
// table properties, key-value metadata, Python arguments) live beside the
// record codecs.
#pragma once

#include <cstdint>

namespace fenwix::core {

enum class Metric : std::uint8_t { Cosine = 0, Euclidean = 1, DotProduct = 2, NormalizedCosine = 3 };

// Number 3 is reserved; readers of index bytes reject it.
enum class Precision : std::uint8_t { F32 = 0, F16 = 1, I8 = 2 };

enum class Modality : std::uint8_t { Text = 0, Image = 1, Audio = 2, Video = 3 };

enum class IndexAlgorithm : std::uint8_t { Hnsw = 0, IvfPq = 1, MultiHnsw = 2 };

}  // namespace fenwix::core

namespace fenwix {
using core::IndexAlgorithm;
using core::Metric;
using core::Modality;
using core::Precision;
}  // namespace fenwix
