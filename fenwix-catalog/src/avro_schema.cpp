// Avro schema parsing over the shared JSON value tree.
#include <optional>
#include <string>
#include <unordered_map>

#include <fmt/format.h>

#include "common/json.h"
#include "fenwix/catalog/avro.h"

namespace fenwix::catalog {

namespace json = common::json;

class AvroSchemaParser {
 public:
  explicit AvroSchemaParser(AvroSchema& schema) : schema_(schema) {}

  Result<const AvroNode*> parse(const json::Value& v, const std::string& ns, int depth) {
    if (depth > 64) return err("schema nested too deeply");
    if (const auto* s = v.as_string()) return named_or_primitive(*s, ns);
    if (const auto* a = v.as_array()) return parse_union(*a, ns, depth);
    if (const auto* o = v.as_object()) return parse_object(*o, ns, depth);
    return err("a schema must be a string, an object or an array");
  }

 private:
  static std::unexpected<CoreError> err(std::string m) {
    return fail(CoreError::catalog("avro schema: " + std::move(m)));
  }

  AvroNode* make(AvroType t) {
    schema_.nodes_.push_back(std::make_unique<AvroNode>());
    auto* n = schema_.nodes_.back().get();
    n->type = t;
    return n;
  }

  static std::optional<AvroType> primitive(std::string_view name) {
    if (name == "null") return AvroType::Null;
    if (name == "boolean") return AvroType::Boolean;
    if (name == "int") return AvroType::Int;
    if (name == "long") return AvroType::Long;
    if (name == "float") return AvroType::Float;
    if (name == "double") return AvroType::Double;
    if (name == "bytes") return AvroType::Bytes;
    if (name == "string") return AvroType::String;
    return std::nullopt;
  }

  Result<const AvroNode*> named_or_primitive(const std::string& name, const std::string& ns) {
    if (auto p = primitive(name)) return make(*p);
    std::string full = name.find('.') == std::string::npos && !ns.empty() ? ns + "." + name : name;
    if (auto it = named_.find(full); it != named_.end()) return it->second;
    if (auto it = named_.find(name); it != named_.end()) return it->second;
    return err(fmt::format("unknown type '{}'", name));
  }

  Result<const AvroNode*> parse_union(const json::Value::Array& a, const std::string& ns,
                                      int depth) {
    auto* n = make(AvroType::Union);
    for (const auto& b : a) {
      FX_ASSIGN_OR_RETURN(const AvroNode* branch, parse(b, ns, depth + 1));
      if (branch->type == AvroType::Union) return err("a union may not hold a union");
      n->branches.push_back(branch);
    }
    if (n->branches.empty()) return err("empty union");
    return n;
  }

  static bool valid_full_name(std::string_view name) {
    std::size_t start = 0;
    while (true) {
      auto dot = name.find('.', start);
      auto part = name.substr(start, dot == std::string_view::npos ? name.npos : dot - start);
      if (!is_valid_avro_name(part)) return false;
      if (dot == std::string_view::npos) return true;
      start = dot + 1;
    }
  }

  Result<std::string> define_name(const json::Value::Object& o, AvroNode* n, std::string& ns) {
    auto it = o.find("name");
    const std::string* name = it == o.end() ? nullptr : it->second.as_string();
    if (!name) return err("a named type needs a string \"name\"");
    if (auto nsit = o.find("namespace"); nsit != o.end()) {
      if (const auto* s = nsit->second.as_string()) ns = *s;
      else if (!nsit->second.is_null()) return err("\"namespace\" must be a string");
    }
    std::string full = name->find('.') != std::string::npos ? *name
                       : ns.empty()                         ? *name
                                                            : ns + "." + *name;
    if (name->find('.') != std::string::npos) ns = full.substr(0, full.rfind('.'));
    if (!valid_full_name(full)) return err(fmt::format("invalid name '{}'", *name));
    if (primitive(full)) return err(fmt::format("'{}' redefines a primitive type", full));
    if (!named_.emplace(full, n).second) return err(fmt::format("type '{}' defined twice", full));
    n->name = full;
    return full;
  }

  Result<const AvroNode*> parse_object(const json::Value::Object& o, const std::string& outer_ns,
                                       int depth) {
    auto tit = o.find("type");
    if (tit == o.end()) return err("an object schema needs \"type\"");
    const std::string* type = tit->second.as_string();
    if (!type) return parse(tit->second, outer_ns, depth + 1);  // {"type": {...}} or [...]
    std::string logical;
    if (auto lit = o.find("logicalType"); lit != o.end())
      if (const auto* s = lit->second.as_string()) logical = *s;
    std::string ns = outer_ns;
    if (*type == "record" || *type == "error") {
      auto* n = make(AvroType::Record);
      n->logical_type = logical;
      FX_TRY(define_name(o, n, ns));
      auto fit = o.find("fields");
      const auto* fields = fit == o.end() ? nullptr : fit->second.as_array();
      if (!fields) return err(fmt::format("record '{}' needs a \"fields\" array", n->name));
      for (const auto& f : *fields) {
        const auto* fo = f.as_object();
        if (!fo) return err("a record field must be an object");
        auto nit = fo->find("name");
        const std::string* fname = nit == fo->end() ? nullptr : nit->second.as_string();
        if (!fname || !is_valid_avro_name(*fname))
          return err(fmt::format("invalid field name in record '{}'", n->name));
        for (const auto& existing : n->fields)
          if (existing.name == *fname)
            return err(fmt::format("field '{}' given twice in record '{}'", *fname, n->name));
        auto ftit = fo->find("type");
        if (ftit == fo->end()) return err(fmt::format("field '{}' has no type", *fname));
        FX_ASSIGN_OR_RETURN(const AvroNode* ft, parse(ftit->second, ns, depth + 1));
        n->fields.push_back({*fname, ft});
      }
      return n;
    }
    if (*type == "enum") {
      auto* n = make(AvroType::Enum);
      FX_TRY(define_name(o, n, ns));
      auto sit = o.find("symbols");
      const auto* symbols = sit == o.end() ? nullptr : sit->second.as_array();
      if (!symbols) return err("an enum needs a \"symbols\" array");
      for (const auto& s : *symbols) {
        const auto* t = s.as_string();
        if (!t || !is_valid_avro_name(*t)) return err("invalid enum symbol");
        n->symbols.push_back(*t);
      }
      return n;
    }
    if (*type == "fixed") {
      auto* n = make(AvroType::Fixed);
      n->logical_type = logical;
      FX_TRY(define_name(o, n, ns));
      auto sit = o.find("size");
      const auto* size = sit == o.end() ? nullptr : std::get_if<std::uint64_t>(&sit->second.data);
      if (!size || *size > (std::uint64_t{1} << 31)) return err("a fixed needs a valid \"size\"");
      n->fixed_size = static_cast<std::size_t>(*size);
      return n;
    }
    if (*type == "array" || *type == "map") {
      auto* n = make(*type == "array" ? AvroType::Array : AvroType::Map);
      n->logical_type = logical;
      auto iit = o.find(*type == "array" ? "items" : "values");
      if (iit == o.end()) return err(fmt::format("{} needs its item type", *type));
      FX_ASSIGN_OR_RETURN(n->items, parse(iit->second, ns, depth + 1));
      return n;
    }
    if (auto p = primitive(*type)) {
      auto* n = make(*p);
      n->logical_type = logical;
      return n;
    }
    return named_or_primitive(*type, ns);
  }

  AvroSchema& schema_;
  std::unordered_map<std::string, const AvroNode*> named_;
};

Result<AvroSchema> AvroSchema::parse(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return fail(CoreError::catalog("avro schema: " + v.error().to_string()));
  AvroSchema schema;
  AvroSchemaParser parser(schema);
  FX_ASSIGN_OR_RETURN(schema.root_, parser.parse(*v, "", 0));
  return schema;
}

}  // namespace fenwix::catalog
