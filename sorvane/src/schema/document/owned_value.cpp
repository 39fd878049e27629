#include "sorvane/schema/document/owned_value.h"

#include <limits>

#include "sorvane/common/rfc3339.h"

namespace sorvane {

OwnedValue OwnedValue::object_of(std::vector<std::pair<std::string, OwnedValue>> entries) {
  Object o;
  for (auto& [k, v] : entries) o.insert_or_assign(std::move(k), std::move(v));
  return object(std::move(o));
}

OwnedValue OwnedValue::from_json(common::json::Value json) {
  struct Conv {
    OwnedValue operator()(std::nullptr_t) { return null(); }
    OwnedValue operator()(bool b) { return boolean(b); }
    OwnedValue operator()(uint64_t u) {
      if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return i64(static_cast<int64_t>(u));
      }
      return OwnedValue::u64(u);
    }
    OwnedValue operator()(int64_t i) { return i64(i); }
    OwnedValue operator()(double d) { return f64(d); }
    OwnedValue operator()(std::string& s) {
      if (!s.empty() && s[0] >= '0' && s[0] <= '9') {
        if (auto ns = parse_rfc3339(s)) return date(DateTime::from_timestamp_nanos(*ns));
      }
      return str(std::move(s));
    }
    OwnedValue operator()(common::json::Value::Array& a) {
      Array out;
      out.reserve(a.size());
      for (auto& e : a) out.push_back(from_json(std::move(e)));
      return array(std::move(out));
    }
    OwnedValue operator()(common::json::Value::Object& o) {
      Object out;
      for (auto& [k, v] : o) out.emplace(k, from_json(std::move(v)));
      return object(std::move(out));
    }
  };
  return std::visit(Conv{}, json.data);
}

}  // namespace sorvane
