// Job records: keys, ids, validation, and the store operations.
#include <algorithm>
#include <chrono>
#include <random>

#include <fmt/format.h>

#include "common/log.h"
#include "fenwix/query/index_jobs/job_store.h"

namespace fenwix::query::index_jobs {
namespace {

constexpr std::string_view kLogTarget = "fenwix_query::writer";

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// A data-file key as the writer makes it: under "data/", no empty, "." or
// ".." segment, no backslash or control character.
bool is_data_file_key(std::string_view key) {
  if (key.substr(0, 5) != "data/" || key.size() == 5) return false;
  std::string_view rest = key.substr(5);
  while (true) {
    const auto slash = rest.find('/');
    const std::string_view seg = rest.substr(0, slash);
    if (seg.empty() || seg == "." || seg == "..") return false;
    if (slash == std::string_view::npos) break;
    rest = rest.substr(slash + 1);
  }
  for (unsigned char c : key)
    if (c < 0x20 || c == 0x7f || c == '\\') return false;
  return true;
}

Status validate_record(const core::IndexJobRecord& r, std::string_view expected_id) {
  if (!is_canonical_job_id(r.id))
    return fail(CoreError::store("index job record has an invalid id"));
  if (r.id != expected_id)
    return fail(CoreError::store(fmt::format("index job record {} is stored under another id", r.id)));
  if (!is_data_file_key(r.file_path))
    return fail(CoreError::store(
        fmt::format("index job {} names a file outside the table's data folder", r.id)));
  if (r.payload_path && *r.payload_path != job_payload_key(r.id))
    return fail(CoreError::store(fmt::format("index job {} names a foreign payload key", r.id)));
  return {};
}

Result<core::IndexJobRecord> parse_record(std::string_view text, std::string_view expected_id) {
  auto parsed = core::IndexJobRecord::from_json(text);
  if (!parsed) return fail(CoreError::store(parsed.error().to_string()));
  FX_TRY(validate_record(*parsed, expected_id));
  return std::move(*parsed);
}

}  // namespace

std::string job_record_key(std::string_view id) { return fmt::format("{}/{}.json", kJobsPrefix, id); }
std::string job_payload_key(std::string_view id) {
  return fmt::format("{}/{}.payload.json", kJobsPrefix, id);
}
std::string job_run_lock_key(std::string_view id) {
  return fmt::format("{}/{}.run.lock", kJobsPrefix, id);
}
std::string job_cancel_key(std::string_view id) { return fmt::format("{}/{}.cancel", kJobsPrefix, id); }

bool is_canonical_job_id(std::string_view id) {
  if (id.size() != 36) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    const char c = id[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  const char variant = id[19];
  return id[14] == '4' && (variant == '8' || variant == '9' || variant == 'a' || variant == 'b');
}

std::string new_job_id() {
  thread_local std::mt19937_64 gen{[] {
    std::random_device rd;
    std::seed_seq seq{rd(), rd(), rd(), rd(), rd(), rd(), rd(), rd()};
    return std::mt19937_64(seq);
  }()};
  std::uint64_t hi = gen(), lo = gen();
  hi = (hi & ~0xF000ull) | 0x4000ull;                 // version 4
  lo = (lo & ~(0xC000ull << 48)) | (0x8000ull << 48);  // RFC 4122 variant
  return fmt::format("{:08x}-{:04x}-{:04x}-{:04x}-{:012x}", hi >> 32, (hi >> 16) & 0xFFFF,
                     hi & 0xFFFF, lo >> 48, lo & 0xFFFFFFFFFFFFull);
}

std::uint64_t unix_millis() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  if (ns <= 0) return 0;
  const auto u = static_cast<std::uint64_t>(ns);
  return (u / 1000000000ull) * 1000ull + (u % 1000000000ull) / 1000000ull;
}

std::string job_table_name(const catalog::TableIdent& ident) {
  return fmt::format("{}.{}", ident.namespace_, ident.name);
}

std::optional<store::FencingToken> IndexJobHandle::token() const {
  std::lock_guard lk(fence->mu);
  return fence->token;
}

Result<IndexJobHandle> enqueue_index_job(std::shared_ptr<store::Store> store,
                                         const catalog::TableIdent& ident, std::string file_path,
                                         core::IndexAlgorithm algorithm,
                                         std::optional<core::IvfPqConfig> ivf_config,
                                         std::optional<core::VectorStoragePolicy> policy) {
  const std::uint64_t now = unix_millis();
  core::IndexJobRecord r;
  r.id = new_job_id();
  r.table = job_table_name(ident);
  r.file_path = std::move(file_path);
  r.algorithm = algorithm;
  r.ivf_config = ivf_config;
  r.status = std::string(core::index_job_status::kQueued);
  r.created_at = r.updated_at = now;
  if (policy) r.multi_policies = std::vector<core::VectorStoragePolicy>{std::move(*policy)};
  FX_TRY(validate_record(r, r.id));
  IndexJobHandle h{r.id, std::move(store)};
  FX_TRY(write_index_job(h, r));
  return h;
}

Status write_index_job(const IndexJobHandle& job, const core::IndexJobRecord& record) {
  core::IndexJobRecord copy = record;
  copy.updated_at = unix_millis();
  return job.store->put(job_record_key(job.id), store::Bytes::from_string(copy.to_json()));
}

Result<core::IndexJobRecord> read_index_job(const IndexJobHandle& job) {
  FX_ASSIGN_OR_RETURN(const store::Bytes bytes, job.store->get(job_record_key(job.id)));
  return parse_record(bytes.view(), job.id);
}

Result<std::vector<core::IndexJobRecord>> list_index_jobs(store::Store& store) {
  FX_ASSIGN_OR_RETURN(const std::vector<std::string> keys, store.list(kJobsPrefix));
  const std::string prefix = fmt::format("{}/", kJobsPrefix);
  std::vector<core::IndexJobRecord> out;
  for (const auto& key : keys) {
    if (!ends_with(key, ".json") || ends_with(key, ".payload.json")) continue;
    // Listings may give full keys or keys relative to the prefix.
    std::string_view name = key;
    if (const auto at = name.rfind('/'); at != std::string_view::npos) name = name.substr(at + 1);
    const std::string_view id = name.substr(0, name.size() - 5);
    auto bytes = store.get(prefix + std::string(name));
    if (!bytes) {
      FX_LOG_WARN(kLogTarget, "fenwix: skipping index job {}: {}", key, bytes.error().to_string());
      continue;
    }
    auto rec = parse_record(bytes->view(), id);
    if (!rec) {
      FX_LOG_WARN(kLogTarget, "fenwix: skipping index job {}: {}", key, rec.error().to_string());
      continue;
    }
    out.push_back(std::move(*rec));
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return a.created_at > b.created_at; });
  return out;
}

Result<bool> is_index_job_cancel_requested(const IndexJobHandle& job) {
  FX_ASSIGN_OR_RETURN(const core::IndexJobRecord r, read_index_job(job));
  if (r.cancel_requested) return true;
  return job.store->exists(job_cancel_key(job.id));
}

}  // namespace fenwix::query::index_jobs
