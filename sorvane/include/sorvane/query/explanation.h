#pragma once
// Explanation: why a document scored what it did, as a tree of named
// values. Plain data; copies are deep.
#include <string>
#include <vector>

namespace sorvane {

struct Explanation {
  std::string description;
  float value = 0.0f;
  std::vector<Explanation> details;

  Explanation() = default;
  Explanation(std::string d, float v) : description(std::move(d)), value(v) {}
  void add_detail(Explanation e) { details.push_back(std::move(e)); }
  void add_const(std::string d, float v) { details.emplace_back(std::move(d), v); }
  Explanation clone() const { return *this; }
  // One line per node, indented two spaces per level: "value = description".
  std::string to_pretty_string() const;
};

}  // namespace sorvane
