// A small mutation driver for fuzz targets that define LLVMFuzzerTestOneInput
// (and optionally LLVMFuzzerInitialize / fenwix_fuzz_seeds). It needs no
// compiler support, so targets run under g++ with ASan/UBSan; clang's
// libFuzzer can drive the same targets when it is available.
//
//   NAME [--seconds N] [--runs N] [--seed S] [FILE...]
// FILE arguments are seed inputs (replayed first, then mutated).
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
// Optional: seeds supplied by the target itself (valid encodings to mutate).
extern "C" __attribute__((weak)) void fenwix_fuzz_seeds(std::vector<std::string>* out);

int main(int argc, char** argv) {
  double seconds = 3;
  long long max_runs = -1;
  std::uint64_t seed = 0x5eed;
  std::vector<std::string> corpus;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--seconds" && i + 1 < argc) seconds = std::atof(argv[++i]);
    else if (a == "--runs" && i + 1 < argc) max_runs = std::atoll(argv[++i]);
    else if (a == "--seed" && i + 1 < argc) seed = std::strtoull(argv[++i], nullptr, 10);
    else {
      std::ifstream f(a, std::ios::binary);
      corpus.emplace_back(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    }
  }
  if (fenwix_fuzz_seeds) fenwix_fuzz_seeds(&corpus);
  if (corpus.empty()) corpus.emplace_back();
  for (auto& c : corpus)
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(c.data()), c.size());

  std::mt19937_64 rng(seed);
  auto pick = [&](std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(rng() % n); };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  long long runs = 0;
  std::string buf;
  while ((max_runs < 0 || runs < max_runs) && std::chrono::steady_clock::now() < deadline) {
    buf = corpus[pick(corpus.size())];
    int edits = 1 + static_cast<int>(pick(8));
    for (int e = 0; e < edits; ++e) {
      switch (pick(7)) {
        case 0:  // flip a bit
          if (!buf.empty()) buf[pick(buf.size())] ^= static_cast<char>(1u << pick(8));
          break;
        case 1:  // random byte
          if (!buf.empty()) buf[pick(buf.size())] = static_cast<char>(rng());
          break;
        case 2:  // insert bytes
          buf.insert(pick(buf.size() + 1), std::string(1 + pick(4), static_cast<char>(rng())));
          break;
        case 3:  // erase a range
          if (!buf.empty()) {
            auto at = pick(buf.size());
            buf.erase(at, 1 + pick(std::min<std::size_t>(16, buf.size() - at)));
          }
          break;
        case 4:  // truncate
          buf.resize(pick(buf.size() + 1));
          break;
        case 5: {  // interesting integer at a random place
          static const std::uint64_t vals[] = {0, 1, 0x7f, 0x80, 0xff, 0xffff, 0x7fffffff,
                                               0xffffffff, 0x10000000000ull, ~0ull};
          std::uint64_t v = vals[pick(std::size(vals))];
          if (buf.size() >= 8) std::memcpy(&buf[pick(buf.size() - 7)], &v, 8);
          break;
        }
        case 6:  // splice with another corpus entry
          if (corpus.size() > 1) {
            const auto& o = corpus[pick(corpus.size())];
            buf.insert(pick(buf.size() + 1), o.substr(pick(o.size() + 1), 1 + pick(32)));
          }
          break;
      }
    }
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(buf.data()), buf.size());
    ++runs;
    if (corpus.size() < 256 && pick(64) == 0) corpus.push_back(buf);
  }
  std::printf("fuzz: %lld runs, no failure\n", runs);
  return 0;
}
