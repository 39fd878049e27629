#pragma once
// Pieces shared by the tool programs that tests run as separate processes.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "fenwix/query/writer/table_writer.h"

namespace fenwix::tools {

// Rows around 16 gaussian centres: the centres are drawn from `centres_rng`
// first, then each row's centre and noise from `rows_rng` (the two may be one).
inline query::Vectors clustered_vectors(int rows, std::uint32_t dim, std::mt19937& centres_rng,
                                        std::mt19937& rows_rng, float spread) {
  std::normal_distribution<float> n(0.0f, 1.0f);
  std::vector<std::vector<float>> centres(16, std::vector<float>(dim));
  for (auto& c : centres)
    for (auto& x : c) x = n(centres_rng);
  query::Vectors v(rows, std::vector<float>(dim));
  for (auto& x : v) {
    const auto& c = centres[rows_rng() % 16];
    for (std::uint32_t i = 0; i < dim; ++i) x[i] = c[i] + spread * n(rows_rng);
  }
  return v;
}

// A file barrier: drops "{prefix}{me}" into `dir` and waits (at most two
// minutes) until all `peers` have dropped theirs. An empty dir is no barrier.
inline void wait_for_peers(const std::string& dir, const std::string& prefix, int me, int peers) {
  if (dir.empty()) return;
  namespace fs = std::filesystem;
  std::ofstream(fs::path(dir) / fmt::format("{}{}", prefix, me)).put('x');
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (std::chrono::steady_clock::now() < deadline) {
    int seen = 0;
    for (int p = 0; p < peers; ++p) seen += fs::exists(fs::path(dir) / fmt::format("{}{}", prefix, p));
    if (seen == peers) return;
    std::this_thread::yield();
  }
}

}  // namespace fenwix::tools
