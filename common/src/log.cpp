#include "common/log.h"

#include <memory>

namespace common::log {
namespace {

struct SinkState {
  Sink sink;
};

std::atomic<std::shared_ptr<SinkState>>& state() {
  static std::atomic<std::shared_ptr<SinkState>> s;
  return s;
}

std::atomic<int> g_min_level{static_cast<int>(Level::Trace)};
std::atomic<bool> g_has_sink{false};

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  return "?";
}

void set_sink(Sink sink) {
  if (sink) {
    state().store(std::make_shared<SinkState>(SinkState{std::move(sink)}));
    g_has_sink.store(true, std::memory_order_release);
  } else {
    g_has_sink.store(false, std::memory_order_release);
    state().store(nullptr);
  }
}

void set_min_level(Level level) { g_min_level.store(static_cast<int>(level)); }

bool enabled(Level level) {
  return g_has_sink.load(std::memory_order_acquire) &&
         static_cast<int>(level) >= g_min_level.load(std::memory_order_relaxed);
}

void emit(Level level, std::string_view target, std::string message) {
  auto s = state().load();
  if (!s) return;
  s->sink(Event{level, std::string(target), std::move(message)});
}

CaptureSink::CaptureSink() {
  set_sink([this](const Event& e) {
    std::lock_guard lock(mu_);
    events_.push_back(e);
  });
}

CaptureSink::~CaptureSink() { set_sink(nullptr); }

std::vector<Event> CaptureSink::events() const {
  std::lock_guard lock(mu_);
  return events_;
}

bool CaptureSink::contains(Level level, std::string_view needle) const {
  std::lock_guard lock(mu_);
  for (const auto& e : events_)
    if (e.level == level && e.message.find(needle) != std::string::npos) return true;
  return false;
}

void CaptureSink::clear() {
  std::lock_guard lock(mu_);
  events_.clear();
}

}  // namespace common::log
