#include "fenwix/core/index_job.h"

#include <array>

#include "fenwix/core/spellings.h"

namespace fenwix::core {

namespace json = common::json;

std::string IndexJobRecord::to_json() const {
  std::string out;
  json::Writer w(out);
  const auto opt_string = [&](const std::optional<std::string>& s) {
    if (s) {
      w.string(*s);
    } else {
      w.null();
    }
  };
  w.begin_object();
  w.key("id");
  w.string(id);
  w.key("table");
  w.string(table);
  w.key("file_path");
  w.string(file_path);
  w.key("algorithm");
  write_enum_json(w, algorithm);
  w.key("ivf_config");
  if (ivf_config) {
    write_ivf_pq_config_json(w, *ivf_config);
  } else {
    w.null();
  }
  w.key("status");
  w.string(status);
  w.key("progress");
  w.unsigned_integer(progress);
  w.key("attempts");
  w.unsigned_integer(attempts);
  w.key("created_at");
  w.unsigned_integer(created_at);
  w.key("updated_at");
  w.unsigned_integer(updated_at);
  w.key("error");
  opt_string(error);
  w.key("cancel_requested");
  w.boolean(cancel_requested);
  w.key("multi_policies");
  if (multi_policies) {
    write_vector_storage_policies_json(w, *multi_policies);
  } else {
    w.null();
  }
  w.key("payload_path");
  opt_string(payload_path);
  w.end_object();
  return out;
}

namespace {

constexpr std::array<std::string_view, 14> kFields = {
    "id",         "table",      "file_path", "algorithm",        "ivf_config",
    "status",     "progress",   "attempts",  "created_at",       "updated_at",
    "error",      "cancel_requested",        "multi_policies",   "payload_path"};
constexpr std::uint64_t kObjectRequired = 0b1111101111;  // all but ivf_config and the last four
const json::RecordShape kShape{"IndexJobRecord", kFields, kObjectRequired, 11};

json::JsonResult<IndexJobRecord> read_index_job(json::Reader& r) {
  const auto field = [&r](IndexJobRecord& j, std::size_t f) -> json::JsonStatus {
    switch (f) {
      case 0: FX_JSON_ASSIGN(j.id, r.read_string()); break;
      case 1: FX_JSON_ASSIGN(j.table, r.read_string()); break;
      case 2: FX_JSON_ASSIGN(j.file_path, r.read_string()); break;
      case 3: FX_JSON_ASSIGN(j.algorithm, read_enum_json<IndexAlgorithm>(r)); break;
      case 4: FX_JSON_ASSIGN(j.ivf_config, read_opt_ivf_pq_config(r)); break;
      case 5: FX_JSON_ASSIGN(j.status, r.read_string()); break;
      case 6: FX_JSON_ASSIGN(j.progress, r.read_u8()); break;
      case 7: FX_JSON_ASSIGN(j.attempts, r.read_u32()); break;
      case 8: FX_JSON_ASSIGN(j.created_at, r.read_u64()); break;
      case 9: FX_JSON_ASSIGN(j.updated_at, r.read_u64()); break;
      case 10: FX_JSON_ASSIGN(j.error, json::read_nullable_string(r)); break;
      case 11: FX_JSON_ASSIGN(j.cancel_requested, r.read_bool()); break;
      case 12: FX_JSON_ASSIGN(j.multi_policies, deserialize_opt_vector_storage_policy_list(r)); break;
      case 13: FX_JSON_ASSIGN(j.payload_path, json::read_nullable_string(r)); break;
    }
    return {};
  };
  return json::read_record<IndexJobRecord>(r, kShape, field);
}

}  // namespace

json::JsonResult<IndexJobRecord> IndexJobRecord::from_json(std::string_view text) {
  return json::read_document(text, read_index_job);
}

}  // namespace fenwix::core
