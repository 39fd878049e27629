// Shared by the two delete operations: commit retries after a conflict, and
// fresh names for the files they write under metadata/.
#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "fenwix/catalog/commit.h"
#include "fenwix/core/error.h"
#include "fenwix/query/deletes/deletes.h"
#include "fenwix/store/store.h"

namespace fenwix::query::deletes {

// A commit the catalog refused because the table moved on (another commit
// landed after our read) or because its commit lock was busy: redoing the
// work from the new state is safe.
inline bool is_retryable_commit_error(const CoreError& e) {
  if (!e.is(CoreError::Kind::Catalog)) return false;
  const std::string m = e.message();
  return m.starts_with("commit conflict on table") ||
         m.find("is being committed by another process") != std::string::npos;
}

// Runs `attempt` until it succeeds, fails for another reason, or
// kDeleteCommitAttempts attempts were refused; sleeps 5, 10, 20, ... ms
// (capped at 200) between them.
template <class F>
Status with_commit_retry(F&& attempt) {
  std::chrono::milliseconds pause{5};
  for (int i = 1;; ++i) {
    Status st = attempt();
    if (st || i >= kDeleteCommitAttempts || !is_retryable_commit_error(st.error())) return st;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds{200});
  }
}

// A commit id (Unix microseconds, above any this process handed out before)
// and the key "{location}/metadata/{prefix}-{id}.{ext}" of a file that does
// not exist yet, so two deletes of one microsecond never share a file.
inline Result<std::pair<std::int64_t, std::string>> fresh_metadata_file(store::Store& store,
                                                                        std::string_view location,
                                                                        std::string_view prefix, std::string_view ext) {
  static std::atomic<std::int64_t> last{0};
  std::int64_t id = catalog::now_micros();
  std::int64_t prev = last.load();
  do {
    if (id <= prev) id = prev + 1;
  } while (!last.compare_exchange_weak(prev, id));
  for (;;) {
    std::string path = fmt::format("{}/metadata/{}-{}.{}", location, prefix, id, ext);
    FX_ASSIGN_OR_RETURN(bool taken, store.exists(path));
    if (!taken) return std::pair{id, std::move(path)};
    id = last.fetch_add(1) + 1;
  }
}

}  // namespace fenwix::query::deletes
