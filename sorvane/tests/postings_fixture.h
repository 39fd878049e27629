#pragma once
// Writes the inverted index of a few fields through the postings serializer
// into a fresh in-memory index, and reads each field back as the segment
// reader would. Shared by tests and fuzz targets: a broken step panics.
#include <string>
#include <vector>

#include "common/panic.h"
#include "sorvane/composite/composite_file.h"
#include "sorvane/index/index.h"
#include "sorvane/index/inverted_index_reader.h"
#include "sorvane/index/segment.h"
#include "sorvane/postings/serializer.h"

namespace sorvane::testing {

struct Posting {
  uint32_t doc = 0;
  uint32_t tf = 0;
  std::vector<uint32_t> deltas;
  bool operator==(const Posting&) const = default;
};

struct TermSpec {
  std::string key;
  std::vector<Posting> docs;
  bool record_freq = true;
};

struct FieldSpec {
  Field field = 0;
  std::vector<TermSpec> terms;
  std::optional<FieldNormReader> norms;
  uint64_t total_tokens = 0;
};

// Fields 0 "basic", 1 "freq", 2 "position": text indexed with that option.
inline Schema three_option_schema() {
  SchemaBuilder b;
  for (auto [name, opt] : {std::pair{"basic", RecordOption::Basic}, std::pair{"freq", RecordOption::Freq},
                           std::pair{"position", RecordOption::Position}}) {
    TextOptions o;
    o.indexing = TextFieldIndexing{opt, true, "default"};
    FX_ASSERT(b.add_field({name, FieldType::text(o)}).has_value(), "field");
  }
  return std::move(b).build();
}

// `n` documents d0, d0 + step, ... with frequency tf(i) and tf(i) position
// deltas of 1.
template <class Tf>
std::vector<Posting> postings(uint32_t n, uint32_t d0, uint32_t step, Tf tf) {
  std::vector<Posting> out;
  for (uint32_t i = 0; i < n; ++i) {
    Posting p{d0 + i * step, tf(i), {}};
    p.deltas.assign(p.tf, 1);
    out.push_back(p);
  }
  return out;
}

class PostingsFixture {
 public:
  explicit PostingsFixture(Schema schema = three_option_schema())
      : index_(Index::create_in_ram(std::move(schema))), segment_(index_.new_segment()) {}

  void write(const std::vector<FieldSpec>& fields) {
    auto ser = InvertedIndexSerializer::open(segment_);
    FX_ASSERT(ser.has_value(), "serializer");
    for (const FieldSpec& f : fields) {
      auto fs = ser->new_field(f.field, f.total_tokens, f.norms);
      FX_ASSERT(fs.has_value(), "new_field");
      const IndexRecordOption option = fs->record_option();
      for (const TermSpec& t : f.terms) {
        std::span<const uint8_t> key(reinterpret_cast<const uint8_t*>(t.key.data()), t.key.size());
        FX_ASSERT(fs->new_term(key, static_cast<uint32_t>(t.docs.size()), t.record_freq).has_value(), "new_term");
        for (const Posting& p : t.docs) {
          const bool freq = t.record_freq && has_freq(option);
          std::span<const uint32_t> deltas;
          if (has_positions(option)) deltas = p.deltas;
          fs->write_doc(p.doc, freq || has_positions(option) ? p.tf : 0, deltas);
        }
        FX_ASSERT(fs->close_term().has_value(), "close_term");
      }
      FX_ASSERT(fs->close().has_value(), "close");
    }
    FX_ASSERT(std::move(*ser).close().has_value(), "close");
  }

  CompositeFile composite(SegmentComponent c) const {
    auto f = segment_.open_read(c);
    FX_ASSERT(f.has_value(), "open_read");
    auto comp = CompositeFile::open(*f);
    FX_ASSERT(comp.has_value(), "composite");
    return *comp;
  }
  // The field's ".idx" sub-file after its 8-byte token count.
  OwnedBytes postings_data(Field field) const {
    return *composite(SegmentComponent::Postings).open_read(field)->slice_from(8).read_bytes();
  }
  FileSlice term_file(Field field) const { return *composite(SegmentComponent::Terms).open_read(field); }
  OwnedBytes positions_data(Field field) const {
    return *composite(SegmentComponent::Positions).open_read(field)->read_bytes();
  }
  InvertedIndexReader reader(Field field) const {
    auto terms = TermDictionary::open(term_file(field));
    FX_ASSERT(terms.has_value(), "{}", terms ? "" : terms.error().message);
    const FileSlice postings = *composite(SegmentComponent::Postings).open_read(field);
    const uint64_t tokens = load_u64_le(postings.read_bytes_slice(0, 8)->data());
    return InvertedIndexReader(std::move(*terms), postings.slice_from(8),
                               *composite(SegmentComponent::Positions).open_read(field),
                               *index_.schema().get_field_entry(field).field_type.index_record_option(), tokens);
  }

  const Index& index() const { return index_; }
  const Segment& segment() const { return segment_; }

 private:
  Index index_;
  Segment segment_;
};

// Every document of the postings, with frequencies and positions.
inline std::vector<Posting> read_all(SegmentPostings p, bool with_positions) {
  std::vector<Posting> out;
  std::vector<uint32_t> pos;
  for (uint32_t d = p.doc(); d != TERMINATED; d = p.advance()) {
    Posting x{d, p.term_freq(), {}};
    if (with_positions) {
      p.positions(pos);
      uint32_t prev = 0;
      for (uint32_t v : pos) {
        x.deltas.push_back(v - prev);
        prev = v;
      }
    }
    out.push_back(x);
  }
  return out;
}

inline std::string hex(std::span<const uint8_t> b) {
  static const char* d = "0123456789ABCDEF";
  std::string s;
  for (size_t i = 0; i < b.size(); ++i) {
    if (i) s += ' ';
    s += d[b[i] >> 4];
    s += d[b[i] & 15];
  }
  return s;
}

}  // namespace sorvane::testing
