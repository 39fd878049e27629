#include "sorvane/tokenizer/tokenized_string.h"

#include <array>

#include "common/panic.h"

namespace sorvane {

namespace json = common::json;

namespace {

constexpr std::array<std::string_view, 2> kPreTokFields = {"text", "tokens"};
constexpr json::RecordShape kPreTokShape{"PreTokenizedString", kPreTokFields, 0b11, 2};
constexpr std::array<std::string_view, 5> kTokenFields = {"offset_from", "offset_to", "position",
                                                         "text", "position_length"};
constexpr json::RecordShape kTokenShape{"Token", kTokenFields, 0b11111, 5};

json::JsonResult<Token> read_token(json::Reader& r) {
  return json::read_record<Token>(r, kTokenShape, [&](Token& t, size_t i) -> json::JsonStatus {
    switch (i) {
      case 0: FX_JSON_ASSIGN(t.offset_from, r.read_u64()); break;
      case 1: FX_JSON_ASSIGN(t.offset_to, r.read_u64()); break;
      case 2: FX_JSON_ASSIGN(t.position, r.read_u64()); break;
      case 3: FX_JSON_ASSIGN(t.text, r.read_string()); break;
      default: FX_JSON_ASSIGN(t.position_length, r.read_u64()); break;
    }
    return {};
  });
}

}  // namespace

void PreTokenizedString::write_json(json::Writer& w) const {
  w.begin_object();
  w.key("text");
  w.string(text);
  w.key("tokens");
  w.begin_array();
  for (const Token& t : tokens) {
    w.begin_object();
    w.key("offset_from");
    w.unsigned_integer(t.offset_from);
    w.key("offset_to");
    w.unsigned_integer(t.offset_to);
    w.key("position");
    w.unsigned_integer(t.position);
    w.key("text");
    w.string(t.text);
    w.key("position_length");
    w.unsigned_integer(t.position_length);
    w.end_object();
  }
  w.end_array();
  w.end_object();
}

std::string PreTokenizedString::to_json() const {
  std::string out;
  out.reserve(128);
  json::Writer w(out);
  write_json(w);
  return out;
}

json::JsonResult<PreTokenizedString> PreTokenizedString::read_json(json::Reader& r) {
  return json::read_record<PreTokenizedString>(
      r, kPreTokShape, [&](PreTokenizedString& s, size_t i) -> json::JsonStatus {
        if (i == 0) {
          FX_JSON_ASSIGN(s.text, r.read_string());
          return {};
        }
        s.tokens.clear();
        return json::read_array(r, "a sequence", [&](json::Reader& rr) -> json::JsonStatus {
          auto t = read_token(rr);
          if (!t) return json::fail(std::move(t).error());
          s.tokens.push_back(std::move(*t));
          return {};
        });
      });
}

json::JsonResult<PreTokenizedString> PreTokenizedString::from_json(std::string_view text) {
  return json::read_document(text, [](json::Reader& r) { return read_json(r); });
}

bool PreTokenizedStream::advance() {
  if (current_ < static_cast<int64_t>(value_.tokens.size())) ++current_;
  return current_ < static_cast<int64_t>(value_.tokens.size());
}

const Token& PreTokenizedStream::token() const {
  FX_ASSERT(current_ >= 0, "TokenStream not initialized. You should call advance() at least once.");
  FX_ASSERT(current_ < static_cast<int64_t>(value_.tokens.size()), "token index {} out of range",
            current_);
  return value_.tokens[static_cast<size_t>(current_)];
}

Token& PreTokenizedStream::token_mut() {
  return const_cast<Token&>(static_cast<const PreTokenizedStream*>(this)->token());
}

bool FacetTokenStream::advance() {
  switch (state_) {
    case State::Root:
      token_.text.clear();
      state_ = path_.empty() ? State::Terminated : State::Segment;
      return true;
    case State::Segment: {
      size_t end = path_.find('\0', pos_);
      if (end == std::string::npos) end = path_.size();
      if (!first_segment_) token_.text.push_back('\0');
      token_.text.append(path_, pos_, end - pos_);
      first_segment_ = false;
      if (end == path_.size()) {
        state_ = State::Terminated;
      } else {
        pos_ = end + 1;
      }
      return true;
    }
    case State::Terminated: return false;
  }
  return false;
}

}  // namespace sorvane
