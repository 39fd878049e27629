#include "sorvane/directory/footer.h"

#include <array>
#include <fmt/format.h>

#include "common/crc32.h"
#include "common/json.h"
#include "common/panic.h"

namespace sorvane {

namespace json = common::json;

namespace {

constexpr std::array<std::string_view, 4> kVersionFields = {"major", "minor", "patch",
                                                            "index_format_version"};
const json::RecordShape kVersionShape{"Version", kVersionFields, 0b1111, 4};
constexpr std::array<std::string_view, 2> kFooterFields = {"version", "crc"};
const json::RecordShape kFooterShape{"Footer", kFooterFields, 0b11, 2};

json::JsonResult<Version> read_version(json::Reader& r) {
  return json::read_record<Version>(r, kVersionShape, [&](Version& v, size_t i) -> json::JsonStatus {
    uint32_t* members[] = {&v.major, &v.minor, &v.patch, &v.index_format_version};
    FX_JSON_ASSIGN(*members[i], r.read_u32());
    return {};
  });
}

json::JsonResult<Footer> read_footer(json::Reader& r) {
  return json::read_record<Footer>(r, kFooterShape, [&](Footer& f, size_t i) -> json::JsonStatus {
    if (i == 0) {
      FX_JSON_ASSIGN(f.version, read_version(r));
    } else {
      FX_JSON_ASSIGN(f.crc, r.read_u32());
    }
    return {};
  });
}

}  // namespace

std::string Footer::to_json() const {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("version");
  w.begin_object();
  w.key("major");
  w.unsigned_integer(version.major);
  w.key("minor");
  w.unsigned_integer(version.minor);
  w.key("patch");
  w.unsigned_integer(version.patch);
  w.key("index_format_version");
  w.unsigned_integer(version.index_format_version);
  w.end_object();
  w.key("crc");
  w.unsigned_integer(crc);
  w.end_object();
  return out;
}

IoResult<Footer> Footer::from_json(std::string_view text) {
  auto f = json::read_document(text, [](json::Reader& r) { return read_footer(r); });
  if (!f) return io_error(IoErrorKind::InvalidData, f.error().to_string());
  return *f;
}

FooterWriter::FooterWriter(std::unique_ptr<TerminatingWrite> inner)
    : inner_(std::move(inner)), crc_(0) {
  FX_ASSERT(inner_ != nullptr, "FooterWriter over no writer");
}

IoResult<size_t> FooterWriter::write(std::span<const uint8_t> bytes) {
  FX_ASSERT(inner_ != nullptr, "write after terminate");
  auto n = inner_->write(bytes);
  if (n) crc_ = common::crc32(crc_, bytes.first(*n));
  return n;
}

IoResult<void> FooterWriter::write_all(std::span<const uint8_t> bytes) {
  FX_ASSERT(inner_ != nullptr, "write after terminate");
  auto r = inner_->write_all(bytes);
  if (r) crc_ = common::crc32(crc_, bytes);
  return r;
}

IoResult<void> FooterWriter::flush() {
  FX_ASSERT(inner_ != nullptr, "flush after terminate");
  return inner_->flush();
}

IoResult<void> FooterWriter::terminate() {
  FX_ASSERT(inner_ != nullptr, "terminate after terminate");
  auto inner = std::move(inner_);  // released in every case
  Footer footer{kLibraryVersion, crc_};
  std::string text = footer.to_json();
  std::vector<uint8_t> tail(text.begin(), text.end());
  append_u32_le(tail, static_cast<uint32_t>(text.size()));
  append_u32_le(tail, kFooterMagic);
  if (auto r = inner->write_all(tail); !r) return r;
  return inner->terminate();
}

IoResult<std::pair<Footer, FileSlice>> split_footer(const FileSlice& file) {
  const size_t len = file.len();
  if (len < 4) {
    return io_error(IoErrorKind::UnexpectedEof,
                    fmt::format("File corrupted. The file is smaller than 4 bytes (len={}).", len));
  }
  if (len < 8) {
    return io_error(IoErrorKind::UnexpectedEof,
                    fmt::format("File corrupted. The file is smaller than 8 bytes (len={}).", len));
  }
  auto trailer = file.read_bytes_slice(len - 8, len);
  if (!trailer) return std::unexpected(std::move(trailer).error());
  const uint32_t footer_len = load_u32_le(trailer->data());
  const uint32_t magic = load_u32_le(trailer->data() + 4);
  if (magic != kFooterMagic) {
    return io_error(IoErrorKind::InvalidData,
                    "Footer magic byte mismatch. File corrupted or index was created using an old "
                    "sorvane version which is not supported anymore. Please use sorvane 1.0 or above "
                    "to recreate the index.");
  }
  if (footer_len > kFooterMaxLen) {
    return io_error(IoErrorKind::InvalidData,
                    fmt::format("Footer seems invalid as it suggests a footer len of {}. File is "
                                "corrupted, or the index was created with a different & old version "
                                "of sorvane.",
                                footer_len));
  }
  const size_t total = static_cast<size_t>(footer_len) + 8;
  if (len < total) {
    return io_error(IoErrorKind::UnexpectedEof,
                    fmt::format("File corrupted. The file is smaller than it's footer bytes (len={}).", total));
  }
  auto json_bytes = file.read_bytes_slice(len - total, len - 8);
  if (!json_bytes) return std::unexpected(std::move(json_bytes).error());
  auto footer = Footer::from_json(json_bytes->as_string_view());
  if (!footer) return std::unexpected(std::move(footer).error());
  return std::pair<Footer, FileSlice>{*footer, file.slice_to(len - total)};
}

std::expected<void, Incompatibility> check_footer_version(const Footer& footer) {
  const uint32_t v = footer.version.index_format_version;
  if (v >= kIndexFormatOldestSupported && v <= kIndexFormatVersion) return {};
  return std::unexpected(Incompatibility::index_mismatch(kLibraryVersion, footer.version));
}

}  // namespace sorvane
