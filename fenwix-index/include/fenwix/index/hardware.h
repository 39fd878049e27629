// Which backend k-means may use in this process: an AMD GPU through ROCm, an
// NVIDIA GPU through CUDA, or the CPU. No GPU library is linked: the vendor
// driver libraries are opened at run time, probed and closed again, so the
// program runs unchanged on machines without them.
#pragma once

#include <cstdint>
#include <string_view>

namespace fenwix::index {

enum class HardwareBackend : std::uint8_t { CpuSimd = 0, NvidiaCuda = 1, AmdRocm = 2 };

// "cpu-simd", "nvidia-cuda", "amd-rocm".
std::string_view hardware_backend_name(HardwareBackend backend);

// The process's backend: the first call anywhere runs detect_gpu_backend once
// (concurrent first callers wait for it) and caches the answer; later calls
// read it without a lock. A GPU added or removed later is not noticed.
HardwareBackend hardware_backend();

// The probe itself (ROCm first, then CUDA, else CpuSimd), with its log lines
// to "fenwix_index::hardware". Never fails. Call hardware_backend() instead:
// this one probes again on every call.
HardwareBackend detect_gpu_backend();

}  // namespace fenwix::index
