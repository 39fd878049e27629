#include "corpus.h"

#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <unordered_map>

namespace fts_bench {

std::string Corpus::text(size_t doc) const {
  std::string s;
  append_text(doc, s);
  return s;
}

void Corpus::append_text(size_t doc, std::string& out) const {
  bool first = true;
  for (uint32_t t : docs[doc]) {
    if (!first) out += ' ';
    out += vocab[t];
    first = false;
  }
}

uint64_t Corpus::total_tokens() const {
  uint64_t n = 0;
  for (const auto& d : docs) n += d.size();
  return n;
}

void Corpus::write_lines(const std::string& path) const {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) throw std::runtime_error("cannot write " + path);
  std::string line;
  for (size_t d = 0; d < docs.size(); ++d) {
    line.clear();
    append_text(d, line);
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), f);
  }
  if (std::fclose(f) != 0) throw std::runtime_error("cannot write " + path);
}

namespace {

// Own conversions of the generator's output, so the corpus does not depend
// on how a standard library implements its distributions.
double uniform01(std::mt19937_64& rng) { return double(rng() >> 11) * 0x1.0p-53; }

double normal(std::mt19937_64& rng) {
  const double u1 = 1.0 - uniform01(rng), u2 = uniform01(rng);
  return std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * M_PI * u2);
}

void finish_df(Corpus& c) {
  c.df.assign(c.vocab.size(), 0);
  std::vector<uint32_t> seen(c.vocab.size(), UINT32_MAX);
  for (uint32_t d = 0; d < c.docs.size(); ++d)
    for (uint32_t t : c.docs[d])
      if (seen[t] != d) {
        seen[t] = d;
        ++c.df[t];
      }
}

}  // namespace

Corpus zipf_corpus(size_t num_docs, uint64_t seed, size_t vocab_size, double exponent, double mean_len) {
  Corpus c;
  c.name = "zipf";
  std::vector<double> cdf(vocab_size);
  double sum = 0;
  for (size_t i = 0; i < vocab_size; ++i) {
    c.vocab.push_back("t" + std::to_string(i));
    sum += 1.0 / std::pow(double(i + 1), exponent);
    cdf[i] = sum;
  }
  for (double& x : cdf) x /= sum;
  // Log-normal with the given mean: mu = ln(mean) - sigma^2 / 2.
  const double sigma = 0.5, mu = std::log(mean_len) - sigma * sigma / 2;
  std::mt19937_64 rng(seed);
  c.docs.resize(num_docs);
  for (auto& doc : c.docs) {
    const double len = std::exp(mu + sigma * normal(rng));
    doc.resize(std::clamp<size_t>(size_t(std::lround(len)), 1, 2000));
    for (auto& t : doc) {
      const double u = uniform01(rng);
      t = uint32_t(std::min<size_t>(std::upper_bound(cdf.begin(), cdf.end(), u) - cdf.begin(), vocab_size - 1));
    }
  }
  finish_df(c);
  return c;
}

void tokenize(std::string_view text, std::vector<std::string>& out) {
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && !std::isalnum(static_cast<unsigned char>(text[i]))) ++i;
    const size_t start = i;
    while (i < text.size() && std::isalnum(static_cast<unsigned char>(text[i]))) ++i;
    if (i > start && i - start <= kMaxTokenBytes) {
      std::string t(text.substr(start, i - start));
      for (char& ch : t) ch = char(std::tolower(static_cast<unsigned char>(ch)));
      out.push_back(std::move(t));
    }
  }
}

namespace {

// Skips a delimited escape argument ('...' or [...]) starting at s[i];
// returns the index after it.
size_t skip_arg(std::string_view s, size_t i) {
  if (i >= s.size()) return i;
  const char open = s[i];
  const char close = open == '[' ? ']' : open;
  const size_t end = s.find(close, i + 1);
  return end == std::string_view::npos ? s.size() : end + 1;
}

// A name after \f, \*, \n, \( ...: "(xx", "[name]" or one character.
size_t skip_name(std::string_view s, size_t i) {
  if (i >= s.size()) return i;
  if (s[i] == '(') return std::min(s.size(), i + 3);
  if (s[i] == '[') return skip_arg(s, i);
  return i + 1;
}

// One line of text with its escapes resolved.
void unescape(std::string_view s, std::string& out) {
  for (size_t i = 0; i < s.size();) {
    if (s[i] != '\\') {
      out += s[i++];
      continue;
    }
    if (++i >= s.size()) break;
    const char e = s[i++];
    switch (e) {
      case '"':  // comment to the end of the line
        return;
      case 'f': case 'F': case 'n': case 'g': case 'k': case 'm': case 'M': case 'Y': case '$':
        i = skip_name(s, i);  // fonts, registers, colours: no text
        break;
      case '*': case '(': case '[':
        // Strings and special characters: a separator is close enough, as
        // only letter and digit runs are kept.
        i = e == '*' ? skip_name(s, i) : e == '(' ? std::min(s.size(), i + 2) : skip_arg(s, i - 1);
        out += ' ';
        break;
      case 's':  // size: \s+1, \s-1, \s12, \s(12, \s[12]
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        if (i < s.size() && (s[i] == '(' || s[i] == '[' || s[i] == '\'')) i = s[i] == '(' ? i + 3 : skip_arg(s, i);
        else while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
        break;
      case 'w': case 'h': case 'v': case 'l': case 'L': case 'D': case 'o': case 'X': case 'Z': case 'b':
      case 'x': case 'N': case 'C': case 'A': case 'B': case 'R': case 'S':
        i = skip_arg(s, i);  // drawing, motion and width: a delimited argument, no text
        break;
      case '-': out += '-'; break;
      case 'e': case '\\': out += '\\'; break;
      case ' ': case '~': case '0': case 't': out += ' '; break;
      default:  // \& \| \^ \% \c \: \/ \, \) and the like print nothing
        break;
    }
  }
}

bool one_of(std::string_view m, std::initializer_list<std::string_view> set) {
  return std::find(set.begin(), set.end(), m) != set.end();
}

}  // namespace

std::string strip_roff(std::string_view roff) {
  std::string out;
  auto para = [&] {
    if (!out.empty() && out.compare(out.size() - std::min<size_t>(2, out.size()), 2, "\n\n") != 0) out += "\n\n";
  };
  std::string_view skip_until;  // inside a macro definition or ignored block
  bool table_format = false;
  size_t pos = 0;
  while (pos < roff.size()) {
    size_t nl = roff.find('\n', pos);
    if (nl == std::string_view::npos) nl = roff.size();
    std::string_view line = roff.substr(pos, nl - pos);
    pos = nl + 1;
    if (!skip_until.empty()) {
      if (line.substr(0, skip_until.size()) == skip_until) skip_until = {};
      continue;
    }
    if (table_format) {
      // A table's options and formats end with the line ending in '.'.
      while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.remove_suffix(1);
      if (!line.empty() && line.back() == '.') table_format = false;
      continue;
    }
    if (!line.empty() && (line[0] == '.' || line[0] == '\'')) {
      size_t i = 1;
      while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
      size_t j = i;
      while (j < line.size() && line[j] != ' ' && line[j] != '\t') ++j;
      const std::string_view macro = line.substr(i, j - i);
      std::string_view args = j < line.size() ? line.substr(j + 1) : std::string_view();
      if (one_of(macro, {"de", "de1", "am", "am1", "ig"})) {
        skip_until = "..";
        continue;
      }
      if (one_of(macro, {"TS"})) table_format = true;
      const bool breaks = one_of(macro, {"PP", "P", "LP", "SH", "SS", "TP", "TQ", "IP", "HP", "sp", "TS", "TE",
                                         "EX", "EE", "Pp", "Sh", "Ss", "Bl", "El", "It"});
      if (breaks) para();
      if (macro == "IP") {
        // Only the tag (first argument) is text; the indent is not.
        if (!args.empty() && args[0] == '"') {
          const size_t q = args.find('"', 1);
          args = args.substr(1, q == std::string_view::npos ? std::string_view::npos : q - 1);
        } else {
          args = args.substr(0, args.find(' '));
        }
      } else if (!one_of(macro, {"B", "I", "BI", "BR", "IB", "IR", "RB", "RI", "SM", "SB", "SH", "SS", "UR", "MT",
                                 "OP", "Nm", "Nd", "Ar", "Fl", "Xr", "Sh", "Ss", "It", "Dq", "Sq", "Em", "Pa",
                                 "Cm", "Fn", "Fa", "Ft", "Va", "Dv", "Er", "Ev", "Li", "Op", "Ql"})) {
        continue;  // requests and macros that carry no running text
      }
      unescape(args, out);
      out += '\n';
      continue;
    }
    std::string_view probe = line;
    while (!probe.empty() && (probe.back() == ' ' || probe.back() == '\t' || probe.back() == '\r')) probe.remove_suffix(1);
    if (probe.empty()) {
      para();
      continue;
    }
    unescape(line, out);
    out += '\n';
  }
  return out;
}

namespace {

std::string gunzip(const std::string& path) {
  gzFile f = gzopen(path.c_str(), "rb");
  if (!f) throw std::runtime_error("cannot open " + path);
  std::string out;
  char buf[1 << 16];
  int n;
  while ((n = gzread(f, buf, sizeof buf)) > 0) out.append(buf, size_t(n));
  const bool bad = n < 0;
  gzclose(f);
  if (bad) throw std::runtime_error("cannot gunzip " + path);
  return out;
}

}  // namespace

Corpus man_corpus(const std::string& list_file) {
  std::ifstream in(list_file);
  if (!in) throw std::runtime_error("cannot read " + list_file);
  std::vector<std::string> files;
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) files.push_back(line);
  std::sort(files.begin(), files.end());
  Corpus c;
  c.name = "man";
  std::unordered_map<std::string, uint32_t> ids;
  std::vector<std::string> tokens;
  for (const std::string& file : files) {
    // A link page only names another page that the list holds anyway.
    if (std::filesystem::is_symlink(file)) continue;
    const std::string text = strip_roff(gunzip(file));
    size_t pos = 0;
    while (pos < text.size()) {
      size_t end = text.find("\n\n", pos);
      if (end == std::string::npos) end = text.size();
      tokens.clear();
      tokenize(std::string_view(text).substr(pos, end - pos), tokens);
      pos = end + 2;
      if (tokens.empty()) continue;
      std::vector<uint32_t> doc;
      doc.reserve(tokens.size());
      for (auto& t : tokens) {
        auto [it, fresh] = ids.try_emplace(t, uint32_t(c.vocab.size()));
        if (fresh) c.vocab.push_back(t);
        doc.push_back(it->second);
      }
      c.docs.push_back(std::move(doc));
    }
  }
  if (c.docs.empty()) throw std::runtime_error("no man page text in the files of " + list_file);
  finish_df(c);
  return c;
}

Corpus load_corpus(const std::string& kind, size_t num_docs, const std::string& man_list) {
  if (kind == "zipf") return zipf_corpus(num_docs);
  if (kind == "man") {
    if (man_list.empty()) {
      std::fprintf(stderr, "the man corpus needs the list of its pages (bench/fts_common/manpages.sh)\n");
      std::exit(2);
    }
    return man_corpus(man_list);
  }
  std::fprintf(stderr, "unknown corpus '%s' (zipf or man)\n", kind.c_str());
  std::exit(2);
}

}  // namespace fts_bench
