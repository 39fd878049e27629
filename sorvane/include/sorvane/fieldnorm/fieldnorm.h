#pragma once
// Field norms: the length of a field in one document (tokens or values the
// segment writer counted), kept as one byte per document and field. Codes
// 0 to 40 are exact; above, each group of eight codes doubles its step, up
// to code 255 = 2,013,265,944. Scorers index their 256-entry caches by the
// code directly.
#include <array>
#include <cstddef>
#include <cstdint>

namespace sorvane {

// Entry i is the length that code i stands for; strictly increasing.
extern const std::array<uint32_t, 256> FIELDNORM_TABLE;

// The largest code whose length is at most `fieldnorm` (255 for every length
// at or above 2,013,265,944).
uint8_t fieldnorm_to_id(uint32_t fieldnorm);
inline uint32_t id_to_fieldnorm(uint8_t id) { return FIELDNORM_TABLE[id]; }

}  // namespace sorvane
