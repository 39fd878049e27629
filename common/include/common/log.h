// Minimal structured logging facade: an event is a level, a target naming the
// emitting module ("fenwix_index::hardware") and a message. Nothing is printed
// unless a sink is installed; the library installs none, tests install a
// capturing sink to assert on events.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace common::log {

enum class Level : int { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

std::string_view level_name(Level level);

struct Event {
  Level level;
  std::string target;
  std::string message;
};

using Sink = std::function<void(const Event&)>;

// Installs `sink` for the whole process (nullptr removes it). The sink may be
// called from any thread, concurrently; it must not log itself.
void set_sink(Sink sink);

// True when a sink is installed and wants events of `level`.
bool enabled(Level level);

// Sets the lowest level delivered to the sink (default Trace).
void set_min_level(Level level);

void emit(Level level, std::string_view target, std::string message);

// Captures every event for the lifetime of the object (tests only); restores
// the previous state on destruction. Not nestable across threads.
class CaptureSink {
 public:
  CaptureSink();
  ~CaptureSink();
  CaptureSink(const CaptureSink&) = delete;
  CaptureSink& operator=(const CaptureSink&) = delete;

  std::vector<Event> events() const;
  bool contains(Level level, std::string_view needle) const;
  void clear();

 private:
  mutable std::mutex mu_;
  std::vector<Event> events_;
};

}  // namespace common::log

#define FX_LOG_AT(level, target, ...)                                          \
  do {                                                                         \
    if (::common::log::enabled(level))                                         \
      ::common::log::emit(level, target, ::fmt::format(__VA_ARGS__));          \
  } while (0)

#define FX_LOG_TRACE(target, ...) FX_LOG_AT(::common::log::Level::Trace, target, __VA_ARGS__)
#define FX_LOG_DEBUG(target, ...) FX_LOG_AT(::common::log::Level::Debug, target, __VA_ARGS__)
#define FX_LOG_INFO(target, ...) FX_LOG_AT(::common::log::Level::Info, target, __VA_ARGS__)
#define FX_LOG_WARN(target, ...) FX_LOG_AT(::common::log::Level::Warn, target, __VA_ARGS__)
#define FX_LOG_ERROR(target, ...) FX_LOG_AT(::common::log::Level::Error, target, __VA_ARGS__)
