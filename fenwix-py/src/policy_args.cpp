#include "fenwix/py/policy_args.h"

#include <fmt/format.h>

#include "fenwix/core/spellings.h"

namespace fenwix::py {

std::unexpected<Raised> raise_core(const CoreError& e) { return raise(PyExc_ValueError, e.to_string()); }

PyResult<core::Metric> parse_metric(std::string_view text) {
  auto m = core::parse_metric_arg(text);
  if (!m) return raise(PyExc_ValueError, m.error().message());
  return *m;
}

PyResult<core::Precision> parse_precision(std::string_view text) {
  auto p = core::parse_precision_arg(text);
  if (!p) return raise(PyExc_ValueError, p.error().message());
  return *p;
}

PyResult<std::optional<core::Modality>> parse_modality(std::string_view text) {
  auto m = core::parse_modality_arg(text);
  if (!m) return raise(PyExc_ValueError, m.error().message());
  return *m;
}

PyResult<void> check_hnsw_params(std::optional<std::uint32_t> m,
                                 std::optional<std::uint32_t> ef_construction) {
  if (m && *m < 2) return raise(PyExc_ValueError, fmt::format("hnsw_m must be at least 2 (got {})", *m));
  if (ef_construction && *ef_construction < 1) {
    return raise(PyExc_ValueError,
                 fmt::format("hnsw_ef_construction must be at least 1 (got {})", *ef_construction));
  }
  return {};
}

}  // namespace fenwix::py
