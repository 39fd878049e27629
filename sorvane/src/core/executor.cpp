#include "sorvane/core/executor.h"

#include <pthread.h>

#include <oneapi/tbb/task_arena.h>
#include <oneapi/tbb/task_group.h>
#include <oneapi/tbb/task_scheduler_observer.h>

namespace sorvane {

namespace {
constexpr std::string_view kLogTarget = "sorvane::core::executor";

// Names the arena's threads as they join it: prefix + slot number.
class Namer final : public tbb::task_scheduler_observer {
 public:
  Namer(tbb::task_arena& arena, std::string prefix) : tbb::task_scheduler_observer(arena), prefix_(std::move(prefix)) {
    observe(true);
  }
  ~Namer() override { observe(false); }
  void on_scheduler_entry(bool is_worker) override {
    if (!is_worker) return;
    std::string name = prefix_ + std::to_string(tbb::this_task_arena::current_thread_index());
    // The kernel keeps 15 bytes of a thread name.
    if (name.size() > 15) name.resize(15);
    pthread_setname_np(pthread_self(), name.c_str());
  }

 private:
  std::string prefix_;
};
}  // namespace

struct Executor::Pool {
  Pool(size_t n, std::string prefix) : arena(static_cast<int>(n), 0), namer(arena, std::move(prefix)) {}
  mutable tbb::task_arena arena;
  Namer namer;
};

Executor::~Executor() = default;

std::shared_ptr<const Executor> Executor::single_thread() {
  return std::shared_ptr<const Executor>(new Executor());
}

Result<std::shared_ptr<const Executor>> Executor::multi_thread(size_t num_threads, std::string prefix) {
  if (num_threads == 0) return fail(SorvaneError::invalid_argument("an executor needs at least one thread"));
  auto e = std::shared_ptr<Executor>(new Executor());
  e->pool_ = std::make_unique<Pool>(num_threads, std::move(prefix));
  return std::shared_ptr<const Executor>(std::move(e));
}

void Executor::run_scope(uint32_t n, const std::function<void(uint32_t)>& task) const {
  pool_->arena.execute([&] {
    tbb::task_group scope;
    for (uint32_t i = 0; i < n; ++i) scope.run([&task, i] { task(i); });
    scope.wait();
  });
}

void Executor::log_send_failure() {
  common::log::emit(common::log::Level::Error, kLogTarget,
                    "Failed to send search task. It probably means all search threads have panicked. "
                    "\"SendError(..)\"");
}

}  // namespace sorvane
