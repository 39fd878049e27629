// Avro container layout (writer) and the generic container reader.
#include "fenwix/catalog/avro.h"

#include <zlib.h>
#include <zstd.h>

#include <bit>
#include <cstring>
#include <random>

#include <fmt/format.h>

namespace fenwix::catalog {
namespace {

constexpr std::uint8_t kMagic[4] = {'O', 'b', 'j', 0x01};

// Ceilings for what one container may make us allocate: a decompressed block
// and the number of values decoded from one file (about 110 bytes each).
// Real manifests stay far below both.
constexpr std::size_t kMaxBlockBytes = std::size_t{256} << 20;
constexpr std::size_t kMaxValues = std::size_t{32} << 20;
// Items that take no bytes (nulls, empty records) cannot be checked against
// the data that remains; a block may hold only this many beyond it.
constexpr std::uint64_t kMaxEmptyItems = 4096;

CoreError avro_error(std::string message) { return CoreError::catalog("avro: " + message); }

}  // namespace

// ---- Encoding -------------------------------------------------------------

void avro_write_long(std::int64_t value, Bytes& out) {
  auto z = (static_cast<std::uint64_t>(value) << 1) ^ static_cast<std::uint64_t>(value >> 63);
  while (z >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(z | 0x80));
    z >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(z));
}

void avro_write_string(std::string_view text, Bytes& out) {
  avro_write_long(static_cast<std::int64_t>(text.size()), out);
  out.insert(out.end(), text.begin(), text.end());
}

void avro_write_bytes(std::span<const std::uint8_t> bytes, Bytes& out) {
  avro_write_long(static_cast<std::int64_t>(bytes.size()), out);
  out.insert(out.end(), bytes.begin(), bytes.end());
}

void avro_write_float(float value, Bytes& out) {
  auto bits = std::bit_cast<std::uint32_t>(value);
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
}

void avro_write_double(double value, Bytes& out) {
  auto bits = std::bit_cast<std::uint64_t>(value);
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
}

Bytes write_avro_container_with_sync(std::string_view schema_text,
                                     std::span<const AvroMetaPair> pairs,
                                     std::span<const Bytes> records,
                                     std::span<const std::uint8_t, 16> sync) {
  std::size_t total = 0;
  for (const auto& r : records) total += r.size();
  Bytes out;
  out.reserve(64 + schema_text.size() + total);
  for (auto b : kMagic) out.push_back(b);
  avro_write_long(static_cast<std::int64_t>(2 + pairs.size()), out);
  avro_write_string("avro.schema", out);
  avro_write_string(schema_text, out);
  avro_write_string("avro.codec", out);
  avro_write_string("null", out);
  for (const auto& p : pairs) {
    avro_write_string(p.key, out);
    avro_write_bytes(p.value, out);
  }
  out.push_back(0x00);
  out.insert(out.end(), sync.begin(), sync.end());
  if (records.empty()) return out;
  avro_write_long(static_cast<std::int64_t>(records.size()), out);
  avro_write_long(static_cast<std::int64_t>(total), out);
  for (const auto& r : records) out.insert(out.end(), r.begin(), r.end());
  out.insert(out.end(), sync.begin(), sync.end());
  return out;
}

Bytes write_avro_container(std::string_view schema_text, std::span<const AvroMetaPair> pairs,
                           std::span<const Bytes> records) {
  return write_avro_container_with_sync(schema_text, pairs, records,
                                        std::span<const std::uint8_t, 16>(kManifestSyncMarker));
}

std::array<std::uint8_t, 16> random_sync_marker() {
  std::random_device rd;
  std::array<std::uint8_t, 16> out{};
  for (std::size_t i = 0; i < out.size(); i += 4) {
    auto v = rd();
    std::memcpy(out.data() + i, &v, 4);
  }
  return out;
}

// ---- Names ---------------------------------------------------------------

namespace {
bool is_alpha(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}
}  // namespace

bool is_valid_avro_name(std::string_view name) {
  if (name.empty()) return false;
  auto first = static_cast<unsigned char>(name[0]);
  if (!is_alpha(first) && first != '_') return false;
  for (unsigned char c : name)
    if (!is_alpha(c) && !is_digit(c) && c != '_') return false;
  return true;
}

std::string make_avro_name(std::string_view name) {
  std::string out;
  out.reserve(name.size() + 4);
  for (std::size_t i = 0; i < name.size(); ++i) {
    auto c = static_cast<unsigned char>(name[i]);
    bool keep = is_alpha(c) || (is_digit(c) && i > 0) ||
                (c == '_' && !(i + 1 < name.size() && name[i + 1] == 'x'));
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("_x{:02X}", c);
    }
  }
  if (out.empty()) out.push_back('_');  // the empty name has no valid form; "_" decodes to "_"
  return out;
}

std::string decode_avro_name(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (name[i] == '_' && i + 3 < name.size() && name[i + 1] == 'x' &&
        hex_value(name[i + 2]) >= 0 && hex_value(name[i + 3]) >= 0) {
      out.push_back(static_cast<char>(hex_value(name[i + 2]) * 16 + hex_value(name[i + 3])));
      i += 3;
    } else {
      out.push_back(name[i]);
    }
  }
  return out;
}

// ---- Generic values ------------------------------------------------------

const AvroValue* AvroValue::field(std::string_view name) const {
  if (type != AvroType::Record) return nullptr;
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == name) return &children[i];
  return nullptr;
}

const AvroValue& AvroValue::resolved() const {
  const AvroValue* v = this;
  while (v->type == AvroType::Union && !v->children.empty()) v = &v->children[0];
  return *v;
}

const Bytes* AvroContainer::meta(std::string_view key) const {
  for (const auto& p : metadata)
    if (p.key == key) return &p.value;
  return nullptr;
}

// ---- Reading -------------------------------------------------------------

namespace {

class Cursor {
 public:
  explicit Cursor(std::span<const std::uint8_t> bytes) : data_(bytes) {}

  std::size_t remaining() const { return data_.size() - pos_; }
  std::size_t pos() const { return pos_; }

  Result<std::int64_t> read_long() {
    std::uint64_t z = 0;
    for (int shift = 0; shift < 70; shift += 7) {
      if (pos_ >= data_.size()) return fail(avro_error("truncated varint"));
      std::uint8_t b = data_[pos_++];
      if (shift == 63 && (b & 0x7E) != 0) return fail(avro_error("varint overflows 64 bits"));
      z |= static_cast<std::uint64_t>(b & 0x7F) << shift;
      if ((b & 0x80) == 0)
        return static_cast<std::int64_t>((z >> 1) ^ (~(z & 1) + 1));
    }
    return fail(avro_error("varint longer than 10 bytes"));
  }

  Result<std::int32_t> read_int() {
    FX_ASSIGN_OR_RETURN(auto v, read_long());
    if (v < INT32_MIN || v > INT32_MAX) return fail(avro_error("int out of range"));
    return static_cast<std::int32_t>(v);
  }

  Result<std::span<const std::uint8_t>> read_fixed(std::size_t n) {
    if (n > remaining()) return fail(avro_error("truncated data"));
    auto s = data_.subspan(pos_, n);
    pos_ += n;
    return s;
  }

  Result<std::span<const std::uint8_t>> read_sized() {
    FX_ASSIGN_OR_RETURN(auto n, read_long());
    if (n < 0) return fail(avro_error("negative length"));
    return read_fixed(static_cast<std::size_t>(n));
  }

  Result<std::uint8_t> read_byte() {
    if (pos_ >= data_.size()) return fail(avro_error("truncated data"));
    return data_[pos_++];
  }

 private:
  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;
};

std::string to_text(std::span<const std::uint8_t> s) {
  return std::string(reinterpret_cast<const char*>(s.data()), s.size());
}

// True when a value of this type can take zero bytes (null, empty record...):
// counts of such items cannot be checked against the bytes that remain.
bool may_be_empty(const AvroNode& n, int depth = 0) {
  if (depth > 64) return true;
  switch (n.type) {
    case AvroType::Null: return true;
    case AvroType::Fixed: return n.fixed_size == 0;
    case AvroType::Record:
      for (const auto& f : n.fields)
        if (!may_be_empty(*f.type, depth + 1)) return false;
      return true;
    default: return false;
  }
}

class Decoder {
 public:
  explicit Decoder(std::size_t* budget) : budget_(budget) {}

  Status decode(Cursor& in, const AvroNode& node, AvroValue& out, int depth) {
    if (depth > 128) return fail(avro_error("values nested too deeply"));
    if (*budget_ == 0) return fail(avro_error("too many values"));
    --*budget_;
    out.type = node.type;
    switch (node.type) {
      case AvroType::Null: return {};
      case AvroType::Boolean: {
        FX_ASSIGN_OR_RETURN(auto b, in.read_byte());
        if (b > 1) return fail(avro_error("invalid boolean byte"));
        out.boolean = b == 1;
        return {};
      }
      case AvroType::Int: {
        FX_ASSIGN_OR_RETURN(out.integer, in.read_int());
        return {};
      }
      case AvroType::Long: {
        FX_ASSIGN_OR_RETURN(out.integer, in.read_long());
        return {};
      }
      case AvroType::Float: {
        FX_ASSIGN_OR_RETURN(auto s, in.read_fixed(4));
        std::uint32_t bits = 0;
        for (int i = 0; i < 4; ++i) bits |= static_cast<std::uint32_t>(s[i]) << (8 * i);
        out.real = std::bit_cast<float>(bits);
        return {};
      }
      case AvroType::Double: {
        FX_ASSIGN_OR_RETURN(auto s, in.read_fixed(8));
        std::uint64_t bits = 0;
        for (int i = 0; i < 8; ++i) bits |= static_cast<std::uint64_t>(s[i]) << (8 * i);
        out.real = std::bit_cast<double>(bits);
        return {};
      }
      case AvroType::Bytes:
      case AvroType::String: {
        FX_ASSIGN_OR_RETURN(auto s, in.read_sized());
        out.text = to_text(s);
        return {};
      }
      case AvroType::Fixed: {
        FX_ASSIGN_OR_RETURN(auto s, in.read_fixed(node.fixed_size));
        out.text = to_text(s);
        return {};
      }
      case AvroType::Enum: {
        FX_ASSIGN_OR_RETURN(auto i, in.read_int());
        if (i < 0 || static_cast<std::size_t>(i) >= node.symbols.size())
          return fail(avro_error("enum index out of range"));
        out.integer = i;
        out.text = node.symbols[static_cast<std::size_t>(i)];
        return {};
      }
      case AvroType::Union: {
        FX_ASSIGN_OR_RETURN(auto i, in.read_long());
        if (i < 0 || static_cast<std::size_t>(i) >= node.branches.size())
          return fail(avro_error("union branch out of range"));
        out.branch = static_cast<std::size_t>(i);
        out.children.resize(1);
        return decode(in, *node.branches[out.branch], out.children[0], depth + 1);
      }
      case AvroType::Record: {
        out.names.reserve(node.fields.size());
        out.children.resize(node.fields.size());
        for (std::size_t i = 0; i < node.fields.size(); ++i) {
          out.names.push_back(node.fields[i].name);
          FX_TRY(decode(in, *node.fields[i].type, out.children[i], depth + 1));
        }
        return {};
      }
      case AvroType::Array:
      case AvroType::Map: {
        bool is_map = node.type == AvroType::Map;
        bool items_may_be_empty = !is_map && may_be_empty(*node.items);
        for (;;) {
          FX_ASSIGN_OR_RETURN(auto count, in.read_long());
          if (count == 0) return {};
          if (count < 0) {
            if (count == INT64_MIN) return fail(avro_error("invalid block count"));
            count = -count;
            FX_ASSIGN_OR_RETURN(auto size, in.read_long());
            if (size < 0) return fail(avro_error("negative block size"));
          }
          auto n = static_cast<std::uint64_t>(count);
          // Every map entry and every non-empty item takes at least one byte.
          if (n > in.remaining() + (items_may_be_empty ? kMaxEmptyItems : 0))
            return fail(avro_error("block count exceeds the data"));
          if (n > *budget_) return fail(avro_error("too many values"));
          for (std::uint64_t k = 0; k < n; ++k) {
            if (is_map) {
              FX_ASSIGN_OR_RETURN(auto key, in.read_sized());
              out.names.push_back(to_text(key));
            }
            out.children.emplace_back();
            FX_TRY(decode(in, *node.items, out.children.back(), depth + 1));
          }
        }
      }
    }
    return fail(avro_error("unknown type"));
  }

 private:
  std::size_t* budget_;
};

Result<Bytes> inflate_raw(std::span<const std::uint8_t> in) {
  z_stream zs{};
  if (inflateInit2(&zs, -15) != Z_OK) return fail(avro_error("cannot start inflate"));
  Bytes out;
  out.resize(std::max<std::size_t>(in.size() * 4, 256));
  zs.next_in = const_cast<Bytef*>(in.data());
  zs.avail_in = static_cast<uInt>(in.size());
  int rc = Z_OK;
  for (;;) {
    if (zs.total_out == out.size()) {
      if (out.size() >= kMaxBlockBytes) {
        inflateEnd(&zs);
        return fail(avro_error("deflate block too large"));
      }
      out.resize(std::min(out.size() * 2, kMaxBlockBytes));
    }
    zs.next_out = out.data() + zs.total_out;
    zs.avail_out = static_cast<uInt>(out.size() - zs.total_out);
    rc = inflate(&zs, Z_NO_FLUSH);
    if (rc == Z_STREAM_END) break;
    if (rc != Z_OK && !(rc == Z_BUF_ERROR && zs.avail_out == 0)) {
      inflateEnd(&zs);
      return fail(avro_error("corrupt deflate block"));
    }
    if (zs.avail_in == 0 && zs.avail_out != 0) {
      inflateEnd(&zs);
      return fail(avro_error("truncated deflate block"));
    }
  }
  out.resize(zs.total_out);
  inflateEnd(&zs);
  return out;
}

// One zstd frame or several; the decompressed size is not trusted.
Result<Bytes> unzstd(std::span<const std::uint8_t> in) {
  ZSTD_DStream* ds = ZSTD_createDStream();
  if (!ds) return fail(avro_error("cannot start zstd"));
  struct Free {
    ZSTD_DStream* ds;
    ~Free() { ZSTD_freeDStream(ds); }
  } guard{ds};
  Bytes out;
  ZSTD_inBuffer input{in.data(), in.size(), 0};
  std::size_t pending = 0;  // 0: at a frame boundary
  while (input.pos < input.size || pending != 0) {
    std::size_t used = out.size();
    if (used >= kMaxBlockBytes) return fail(avro_error("zstandard block too large"));
    out.resize(std::min(std::max<std::size_t>(used * 2, 4096), kMaxBlockBytes));
    ZSTD_outBuffer output{out.data() + used, out.size() - used, 0};
    pending = ZSTD_decompressStream(ds, &output, &input);
    out.resize(used + output.pos);
    if (ZSTD_isError(pending))
      return fail(avro_error(fmt::format("corrupt zstandard block ({})", ZSTD_getErrorName(pending))));
    // All input used, room left in the output, and still inside a frame.
    if (input.pos == input.size && pending != 0 && output.pos < output.size)
      return fail(avro_error("truncated zstandard block"));
  }
  return out;
}

}  // namespace

Result<AvroContainer> read_avro_container(std::span<const std::uint8_t> bytes) {
  Cursor in(bytes);
  if (bytes.size() < 4 || std::memcmp(bytes.data(), kMagic, 4) != 0)
    return fail(avro_error("not an Avro object container file (bad magic)"));
  FX_TRY(in.read_fixed(4));
  AvroContainer c;
  c.codec = "null";
  bool have_schema = false;
  for (;;) {
    FX_ASSIGN_OR_RETURN(auto count, in.read_long());
    if (count == 0) break;
    if (count < 0) {
      if (count == INT64_MIN) return fail(avro_error("invalid metadata block count"));
      count = -count;
      FX_TRY(in.read_long());
    }
    if (static_cast<std::uint64_t>(count) > in.remaining())
      return fail(avro_error("metadata block count exceeds the data"));
    for (std::int64_t i = 0; i < count; ++i) {
      FX_ASSIGN_OR_RETURN(auto key, in.read_sized());
      FX_ASSIGN_OR_RETURN(auto value, in.read_sized());
      AvroMetaPair p{to_text(key), Bytes(value.begin(), value.end())};
      if (p.key == "avro.schema") {
        c.schema_text = to_text(value);
        have_schema = true;
      } else if (p.key == "avro.codec") {
        c.codec = to_text(value);
      }
      c.metadata.push_back(std::move(p));
    }
  }
  if (!have_schema) return fail(avro_error("container header has no avro.schema"));
  if (c.codec != "null" && c.codec != "deflate" && c.codec != "zstandard")
    return fail(avro_error(fmt::format("unsupported codec '{}'", c.codec)));
  FX_ASSIGN_OR_RETURN(auto sync_span, in.read_fixed(16));
  Bytes sync(sync_span.begin(), sync_span.end());

  FX_ASSIGN_OR_RETURN(auto schema, AvroSchema::parse(c.schema_text));
  std::size_t budget = kMaxValues;
  Decoder decoder(&budget);
  bool empty_records = may_be_empty(schema.root());
  while (in.remaining() > 0) {
    FX_ASSIGN_OR_RETURN(auto count, in.read_long());
    FX_ASSIGN_OR_RETURN(auto data, in.read_sized());
    if (count < 0) return fail(avro_error("negative block object count"));
    FX_ASSIGN_OR_RETURN(auto marker, in.read_fixed(16));
    if (!std::equal(marker.begin(), marker.end(), sync.begin()))
      return fail(avro_error("sync marker mismatch"));
    Bytes inflated;
    std::span<const std::uint8_t> block = data;
    if (c.codec == "deflate") {
      FX_ASSIGN_OR_RETURN(inflated, inflate_raw(data));
      block = inflated;
    } else if (c.codec == "zstandard") {
      FX_ASSIGN_OR_RETURN(inflated, unzstd(data));
      block = inflated;
    }
    auto n = static_cast<std::uint64_t>(count);
    if (n > block.size() + (empty_records ? kMaxEmptyItems : 0) || n > budget)
      return fail(avro_error("block object count exceeds the data"));
    Cursor bc(block);
    for (std::uint64_t i = 0; i < n; ++i) {
      AvroValue v;
      FX_TRY(decoder.decode(bc, schema.root(), v, 0));
      c.records.push_back(std::move(v));
    }
    if (bc.remaining() != 0) return fail(avro_error("block has bytes after its last object"));
  }
  return c;
}

Status avro_encode_value(const AvroNode& node, const AvroValue& v, Bytes& out) {
  const auto shape = [] { return fail(avro_error("value does not match its schema")); };
  switch (node.type) {
    case AvroType::Null: return {};
    case AvroType::Boolean: out.push_back(v.boolean ? 1 : 0); return {};
    case AvroType::Int:
    case AvroType::Long:
    case AvroType::Enum: avro_write_long(v.integer, out); return {};
    case AvroType::Float: avro_write_float(static_cast<float>(v.real), out); return {};
    case AvroType::Double: avro_write_double(v.real, out); return {};
    case AvroType::Bytes:
    case AvroType::String: avro_write_string(v.text, out); return {};
    case AvroType::Fixed:
      if (v.text.size() != node.fixed_size) return shape();
      out.insert(out.end(), v.text.begin(), v.text.end());
      return {};
    case AvroType::Union:
      if (v.branch >= node.branches.size() || v.children.size() != 1) return shape();
      avro_write_long(static_cast<std::int64_t>(v.branch), out);
      return avro_encode_value(*node.branches[v.branch], v.children[0], out);
    case AvroType::Record:
      if (v.children.size() != node.fields.size()) return shape();
      for (std::size_t i = 0; i < node.fields.size(); ++i)
        FX_TRY(avro_encode_value(*node.fields[i].type, v.children[i], out));
      return {};
    case AvroType::Array:
    case AvroType::Map: {
      const bool is_map = node.type == AvroType::Map;
      if (is_map && v.names.size() != v.children.size()) return shape();
      if (!v.children.empty()) {
        avro_write_long(static_cast<std::int64_t>(v.children.size()), out);
        for (std::size_t i = 0; i < v.children.size(); ++i) {
          if (is_map) avro_write_string(v.names[i], out);
          FX_TRY(avro_encode_value(*node.items, v.children[i], out));
        }
      }
      out.push_back(0x00);
      return {};
    }
  }
  return shape();
}

}  // namespace fenwix::catalog
