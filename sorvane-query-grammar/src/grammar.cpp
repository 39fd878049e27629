// Recursive descent over the query text; see grammar.h for the language.
#include "sorvane/query_grammar/grammar.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstring>

namespace sorvane::query_grammar {

bool UserInputClause::operator==(const UserInputClause& o) const { return occur == o.occur && ast == o.ast; }

std::string GrammarError::to_string() const { return fmt::format("syntax error at byte {}: {}", offset, message); }

bool is_syntax_char(char c) { return c != '\0' && std::strchr("+-&|!(){}[]^\"~*?:\\/", c) != nullptr; }

namespace {

constexpr int kMaxDepth = 64;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// One clause of a group before the group decides its occurs.
struct Item {
  std::optional<Occur> occur;
  UserInputAst ast;
};

UserInputAst leaf_ast(UserInputLiteral l) {
  UserInputAst a;
  a.kind = UserInputAst::Kind::Leaf;
  a.leaf = std::move(l);
  return a;
}

UserInputAst clauses_ast(std::vector<Item> items) {
  UserInputAst a;
  a.kind = UserInputAst::Kind::Clauses;
  for (auto& it : items) a.clauses.push_back(UserInputClause{it.occur, {std::move(it.ast)}});
  return a;
}

// Gives every leaf without a field `field` (field:(a b) names a and b).
void apply_field(UserInputAst& a, const std::string& field) {
  switch (a.kind) {
    case UserInputAst::Kind::Leaf:
      if (!a.leaf.field_name) a.leaf.field_name = field;
      break;
    case UserInputAst::Kind::Clauses:
      for (auto& c : a.clauses) apply_field(c.ast.front(), field);
      break;
    case UserInputAst::Kind::Boost: apply_field(a.boosted.front(), field); break;
  }
}

class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  std::expected<UserInputAst, GrammarError> run() {
    auto top = parse_or(0);
    if (!top) return std::unexpected(*error_);
    skip_space();
    if (pos_ < s_.size()) return fail_at(pos_, fmt::format("unexpected '{}'", s_[pos_]));
    return std::move(*top);
  }

 private:
  template <class T = UserInputAst>
  std::expected<T, GrammarError> fail_at(std::size_t at, std::string message) {
    error_ = GrammarError{at, std::move(message)};
    return std::unexpected(*error_);
  }

  void skip_space() {
    while (pos_ < s_.size() && is_space(s_[pos_])) ++pos_;
  }
  bool at_end() const { return pos_ >= s_.size(); }
  char peek() const { return at_end() ? '\0' : s_[pos_]; }

  // A keyword (AND, OR, NOT) standing alone at the cursor.
  bool keyword(std::string_view k) const {
    if (s_.substr(pos_, k.size()) != k) return false;
    const std::size_t end = pos_ + k.size();
    return end >= s_.size() || is_space(s_[end]) || s_[end] == '(' || s_[end] == '"';
  }
  bool at_or() const { return keyword("OR") || s_.substr(pos_, 2) == "||"; }
  bool at_and() const { return keyword("AND") || s_.substr(pos_, 2) == "&&"; }
  bool at_group_end() const { return at_end() || peek() == ')'; }

  // Groups joined by OR or by nothing: a disjunction.
  std::expected<UserInputAst, GrammarError> parse_or(int depth) {
    std::vector<Item> groups;
    for (;;) {
      skip_space();
      if (at_group_end()) break;
      if (at_or()) {
        if (groups.empty()) return fail_at(pos_, "OR without a clause before it");
        pos_ += 2;  // "OR" or "||"
        skip_space();
        if (at_group_end() || at_or() || at_and())
          return fail_at(pos_, "OR without a clause after it");
      }
      if (at_and()) return fail_at(pos_, "AND without a clause before it");
      auto g = parse_and(depth);
      if (!g) return std::unexpected(g.error());
      groups.push_back(std::move(*g));
    }
    if (groups.size() == 1 && !groups.front().occur) return std::move(groups.front().ast);
    return clauses_ast(std::move(groups));
  }

  // Clauses joined by AND: each must match unless it says otherwise.
  std::expected<Item, GrammarError> parse_and(int depth) {
    std::vector<Item> items;
    auto first = parse_unary(depth);
    if (!first) return std::unexpected(first.error());
    items.push_back(std::move(*first));
    for (;;) {
      const std::size_t before = pos_;
      skip_space();
      if (!at_and()) {
        pos_ = before;
        break;
      }
      pos_ += peek() == '&' ? 2 : 3;
      skip_space();
      if (at_group_end() || at_or() || at_and()) return fail_at<Item>(pos_, "AND without a clause after it");
      auto next = parse_unary(depth);
      if (!next) return std::unexpected(next.error());
      items.push_back(std::move(*next));
    }
    if (items.size() == 1) return std::move(items.front());
    for (auto& it : items)
      if (!it.occur) it.occur = Occur::Must;
    return Item{std::nullopt, clauses_ast(std::move(items))};
  }

  std::expected<Item, GrammarError> parse_unary(int depth) {
    skip_space();
    std::optional<Occur> occur;
    const std::size_t start = pos_;
    if (peek() == '+') {
      occur = Occur::Must;
      ++pos_;
    } else if (peek() == '-' || peek() == '!') {
      occur = Occur::MustNot;
      ++pos_;
    } else if (keyword("NOT")) {
      occur = Occur::MustNot;
      pos_ += 3;
      skip_space();
    }
    if (occur) {
      if (at_group_end() || is_space(peek()) || peek() == '+' || peek() == '-' || peek() == '!' ||
          at_and() || at_or())
        return fail_at<Item>(start, "an operator without the clause it applies to");
    }
    auto p = parse_boosted(depth);
    if (!p) return std::unexpected(p.error());
    return Item{occur, std::move(*p)};
  }

  std::expected<UserInputAst, GrammarError> parse_boosted(int depth) {
    auto p = parse_primary(depth);
    if (!p) return p;
    if (peek() != '^') return p;
    const std::size_t at = pos_++;
    const std::size_t start = pos_;
    while (pos_ < s_.size() && ((s_[pos_] >= '0' && s_[pos_] <= '9') || s_[pos_] == '.')) ++pos_;
    double b = 0;
    const auto [ptr, ec] = std::from_chars(s_.data() + start, s_.data() + pos_, b);
    if (start == pos_ || ec != std::errc() || ptr != s_.data() + pos_ || !std::isfinite(b))
      return fail_at(at, "'^' needs a number");
    UserInputAst a;
    a.kind = UserInputAst::Kind::Boost;
    a.boost = b;
    a.boosted.push_back(std::move(*p));
    return a;
  }

  std::expected<UserInputAst, GrammarError> parse_group(int depth) {
    const std::size_t open = pos_++;
    if (depth + 1 > kMaxDepth) return fail_at(open, fmt::format("more than {} nested groups", kMaxDepth));
    auto inner = parse_or(depth + 1);
    if (!inner) return inner;
    skip_space();
    if (peek() != ')') return fail_at(open, "'(' is never closed");
    ++pos_;
    return inner;
  }

  std::expected<UserInputLiteral, GrammarError> parse_phrase() {
    const std::size_t open = pos_++;
    UserInputLiteral l;
    l.quoted = true;
    for (;;) {
      if (at_end()) {
        error_ = GrammarError{open, "a quote is never closed"};
        return std::unexpected(*error_);
      }
      const char c = s_[pos_++];
      if (c == '"') break;
      if (c == '\\') {
        if (at_end()) {
          error_ = GrammarError{pos_ - 1, "'\\' at the end of the query"};
          return std::unexpected(*error_);
        }
        l.text += s_[pos_++];
        continue;
      }
      l.text += c;
    }
    if (peek() == '~') {
      const std::size_t at = pos_++;
      const std::size_t start = pos_;
      while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
      std::uint32_t slop = 0;
      const auto [ptr, ec] = std::from_chars(s_.data() + start, s_.data() + pos_, slop);
      if (start == pos_ || ec != std::errc() || ptr != s_.data() + pos_) {
        error_ = GrammarError{at, "'~' needs a whole number"};
        return std::unexpected(*error_);
      }
      l.slop = slop;
    }
    return l;
  }

  // A word up to white space or a syntax character; "+" and "-" may sit
  // inside one ("e-mail", "c++"), the analyzer decides what they become.
  std::expected<std::string, GrammarError> parse_word() {
    std::string out;
    while (!at_end()) {
      const char c = s_[pos_];
      if (is_space(c)) break;
      if (c == '\\') {
        if (pos_ + 1 >= s_.size()) {
          error_ = GrammarError{pos_, "'\\' at the end of the query"};
          return std::unexpected(*error_);
        }
        out += s_[pos_ + 1];
        pos_ += 2;
        continue;
      }
      if ((c == '+' || c == '-') && !out.empty()) {
        out += c;
        ++pos_;
        continue;
      }
      if (is_syntax_char(c)) break;
      out += c;
      ++pos_;
    }
    return out;
  }

  std::expected<UserInputAst, GrammarError> parse_primary(int depth) {
    if (at_end()) return fail_at(pos_, "the query ends where a clause was expected");
    const char c = peek();
    if (c == '(') return parse_group(depth);
    if (c == '"') {
      auto l = parse_phrase();
      if (!l) return std::unexpected(l.error());
      return leaf_ast(std::move(*l));
    }
    const std::size_t start = pos_;
    auto word = parse_word();
    if (!word) return std::unexpected(word.error());
    if (word->empty()) return fail_at(start, fmt::format("unexpected '{}'", peek()));
    if (peek() != ':') {
      if (!at_end() && !is_space(peek()) && peek() != ')' && peek() != '^')
        return fail_at(pos_, fmt::format("unexpected '{}'", peek()));
      UserInputLiteral l;
      l.text = std::move(*word);
      return leaf_ast(std::move(l));
    }
    // field:value
    ++pos_;
    std::string field = std::move(*word);
    if (at_end() || is_space(peek())) return fail_at(start, fmt::format("field '{}' has no value", field));
    if (peek() == '(') {
      auto g = parse_group(depth);
      if (!g) return g;
      apply_field(*g, field);
      return g;
    }
    UserInputLiteral l;
    if (peek() == '"') {
      auto p = parse_phrase();
      if (!p) return std::unexpected(p.error());
      l = std::move(*p);
    } else {
      const std::size_t vstart = pos_;
      auto v = parse_word();
      if (!v) return std::unexpected(v.error());
      if (v->empty()) return fail_at(vstart, fmt::format("unexpected '{}'", peek()));
      l.text = std::move(*v);
    }
    if (!at_end() && !is_space(peek()) && peek() != ')' && peek() != '^')
      return fail_at(pos_, fmt::format("unexpected '{}'", peek()));
    l.field_name = std::move(field);
    return leaf_ast(std::move(l));
  }

  std::string_view s_;
  std::size_t pos_ = 0;
  std::optional<GrammarError> error_;
};

void render(const UserInputAst& a, std::string& out) {
  switch (a.kind) {
    case UserInputAst::Kind::Leaf:
      if (a.leaf.field_name) out += *a.leaf.field_name + ":";
      if (a.leaf.quoted) {
        out += "\"" + a.leaf.text + "\"";
        if (a.leaf.slop) out += fmt::format("~{}", a.leaf.slop);
      } else {
        out += a.leaf.text;
      }
      break;
    case UserInputAst::Kind::Boost:
      render(a.boosted.front(), out);
      out += fmt::format("^{}", a.boost);
      break;
    case UserInputAst::Kind::Clauses:
      out += "(";
      for (std::size_t i = 0; i < a.clauses.size(); ++i) {
        if (i) out += " ";
        if (a.clauses[i].occur == Occur::Must) out += "+";
        if (a.clauses[i].occur == Occur::MustNot) out += "-";
        render(a.clauses[i].ast.front(), out);
      }
      out += ")";
      break;
  }
}

}  // namespace

std::expected<UserInputAst, GrammarError> parse_query(std::string_view text) { return Parser(text).run(); }

std::string debug_text(const UserInputAst& ast) {
  std::string out;
  render(ast, out);
  return out;
}

}  // namespace sorvane::query_grammar
