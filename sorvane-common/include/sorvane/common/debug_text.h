#pragma once
// The one quoting rule for strings and paths inside the engine's debug texts
// (error values, log records): double quotes around the text, with
//   "  \  NUL  TAB  CR  LF      as \" \\ \0 \t \r \n
//   other control bytes, DEL    as \u{hex}   (lowercase hex, no leading zeros)
//   bytes that are not UTF-8    as \xHH      (uppercase hex)
// and every other character (well-formed UTF-8 included) unchanged.
#include <string>
#include <string_view>

namespace sorvane {

std::string debug_quote(std::string_view text);
void append_debug_quoted(std::string& out, std::string_view text);

}  // namespace sorvane
