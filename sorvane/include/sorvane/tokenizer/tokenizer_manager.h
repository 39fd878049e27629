#pragma once
// TokenizerManager: the analyzers of an index by name, shared by every
// segment writer and query parser of the index. Copies are handles on the
// same map; registration takes its write lock, a lookup its read lock and
// hands back an independent copy, so tokenizing never holds the lock.
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "sorvane/tokenizer/tokenizer.h"

namespace sorvane {

class TokenizerManager {
 public:
  // An empty map.
  TokenizerManager();
  // A map holding "default" (default_text_analyzer).
  static TokenizerManager with_default();

  // Registers (or replaces) the analyzer under the name.
  void register_(std::string name, TextAnalyzer analyzer) const;
  // A copy of the analyzer registered under the name, or nothing.
  std::optional<TextAnalyzer> get(std::string_view name) const;

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>()(s); }
  };
  struct State {
    mutable std::shared_mutex mu;
    std::unordered_map<std::string, TextAnalyzer, Hash, std::equal_to<>> analyzers;
  };
  std::shared_ptr<State> state_;
};

}  // namespace sorvane
