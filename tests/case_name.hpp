// Names for parameterised cases, made from the case's own text, so that
// `ctest -N` lists names a person can read and type after `ctest -R`.
#pragma once

#include <cctype>
#include <cstddef>
#include <ostream>
#include <string>
#include <string_view>

namespace test_names {

// Letters and digits stay; signs are spelled out; any other run of bytes
// becomes one underscore; text with none of them is "blank". The index
// in front keeps names unique.
inline std::string case_name(std::size_t index, std::string_view text) {
  constexpr std::size_t longest = 48;
  std::string name = index < 10 ? "0" : "";  // appended: GCC 12 warns falsely on "0" + string
  name.append(std::to_string(index));
  const std::size_t bare = name.size();
  bool gap = true;
  for (const char c : text) {
    if (name.size() >= longest) break;
    const auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u) != 0 && u < 128) {
      if (gap) name += '_';
      name += c;
      gap = false;
    } else if (c == '-' || c == '+') {
      name += c == '-' ? "_minus" : "_plus";
      gap = true;
    } else {
      gap = true;
    }
  }
  if (name.size() == bare) name += "_blank";
  return name;
}

// Text as a C++ literal would show it: printable bytes as they are, others
// escaped, so a case's input prints on one line.
inline void print_text(std::ostream& os, std::string_view text) {
  static const char hex[] = "0123456789abcdef";
  os << '"';
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '\n') {
      os << "\\n";
    } else if (c == '\t') {
      os << "\\t";
    } else if (c == '\r') {
      os << "\\r";
    } else if (c == '"' || c == '\\') {
      os << '\\' << c;
    } else if (u < 32 || u >= 127) {
      os << "\\x" << hex[u >> 4] << hex[u & 15];
    } else {
      os << c;
    }
  }
  os << '"';
}

}  // namespace test_names
