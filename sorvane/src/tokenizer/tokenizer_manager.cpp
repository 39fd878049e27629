#include "sorvane/tokenizer/tokenizer_manager.h"

#include <mutex>

namespace sorvane {

TokenizerManager::TokenizerManager() : state_(std::make_shared<State>()) {}

TokenizerManager TokenizerManager::with_default() {
  TokenizerManager m;
  m.register_("default", default_text_analyzer());
  return m;
}

void TokenizerManager::register_(std::string name, TextAnalyzer analyzer) const {
  std::unique_lock lock(state_->mu);
  state_->analyzers.insert_or_assign(std::move(name), std::move(analyzer));
}

std::optional<TextAnalyzer> TokenizerManager::get(std::string_view name) const {
  std::shared_lock lock(state_->mu);
  auto it = state_->analyzers.find(name);
  if (it == state_->analyzers.end()) return std::nullopt;
  return it->second;
}

}  // namespace sorvane
