// Payload of a multi-column job: the vectors its Parquet file lacks.
#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "common/json.h"
#include "common/panic.h"
#include "fenwix/query/index_jobs/job_store.h"

namespace fenwix::query::index_jobs {
namespace {

CoreError payload_error(const common::json::JsonError& e) { return CoreError::store(e.to_string()); }

}  // namespace

Result<std::string> encode_job_payload(const JobPayload& payload) {
  if (payload.vectors.size() != payload.policies.size())
    return fail(CoreError::invalid_argument("job payload needs one vector list per policy"));
  std::string out = "[";
  core::write_vector_storage_policies_json(payload.policies, out);
  out += ",[";
  for (std::size_t c = 0; c < payload.vectors.size(); ++c) {
    if (c) out += ',';
    out += '[';
    for (std::size_t r = 0; r < payload.vectors[c].size(); ++r) {
      if (r) out += ',';
      out += '[';
      const auto& v = payload.vectors[c][r];
      for (std::size_t i = 0; i < v.size(); ++i) {
        if (!std::isfinite(v[i]))
          return fail(CoreError::invalid_argument(
              fmt::format("job payload: non-finite value in column {} row {}", c, r)));
        if (i) out += ',';
        char buf[32];  // shortest form that reads back to the same f32
        const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v[i]);
        FX_ASSERT(ec == std::errc{}, "32 characters hold every f32");
        out.append(buf, end);
      }
      out += ']';
    }
    out += ']';
  }
  out += "]]";
  return out;
}

Result<JobPayload> decode_job_payload(std::string_view text) {
  common::json::Reader r(text);
  JobPayload p;
  auto check = [](const common::json::JsonStatus& s) -> Status {
    if (!s) return fail(payload_error(s.error()));
    return {};
  };
  auto more = [&]() -> Result<bool> {
    auto m = r.next_element();
    if (!m) return fail(payload_error(m.error()));
    return *m;
  };
  FX_TRY(check(r.begin_array("a job payload")));
  FX_ASSIGN_OR_RETURN(bool has, more());
  if (!has) return fail(CoreError::store("job payload must hold policies and vectors"));
  auto policies = core::deserialize_vector_storage_policy_list(r);
  if (!policies) return fail(payload_error(policies.error()));
  p.policies = std::move(*policies);
  FX_ASSIGN_OR_RETURN(has, more());
  if (!has) return fail(CoreError::store("job payload must hold policies and vectors"));
  FX_TRY(check(r.begin_array("the per-column vectors")));
  while (true) {
    FX_ASSIGN_OR_RETURN(const bool col, more());
    if (!col) break;
    if (p.vectors.size() >= p.policies.size())
      return fail(CoreError::store("job payload holds more vector lists than policies"));
    const std::uint32_t dim = p.policies[p.vectors.size()].dim;
    auto& column = p.vectors.emplace_back();
    FX_TRY(check(r.begin_array("a column's vectors")));
    while (true) {
      FX_ASSIGN_OR_RETURN(const bool row, more());
      if (!row) break;
      auto& v = column.emplace_back();  // grows with the text: dim comes from the input
      FX_TRY(check(r.begin_array("a vector")));
      while (true) {
        FX_ASSIGN_OR_RETURN(const bool x, more());
        if (!x) break;
        if (v.size() >= dim)
          return fail(CoreError::store(fmt::format("job payload vector longer than {}", dim)));
        auto d = r.read_f64("a vector value");
        if (!d) return fail(payload_error(d.error()));
        v.push_back(static_cast<float>(*d));
      }
      if (v.size() != dim)
        return fail(CoreError::store(fmt::format("job payload vector shorter than {}", dim)));
    }
  }
  if (p.vectors.size() != p.policies.size())
    return fail(CoreError::store("job payload needs one vector list per policy"));
  FX_ASSIGN_OR_RETURN(has, more());
  if (has) return fail(CoreError::store("job payload must hold exactly two elements"));
  FX_TRY(check(r.finish()));
  return p;
}

}  // namespace fenwix::query::index_jobs
