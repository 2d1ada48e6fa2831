/*
 * Sorts a word that is no command into a kind of stray, where the first test that matches decides,
 * and words the diagnostics. Showing a token is separate and needs no kind.
 */
#include "strict.hpp"

namespace stackrun::strict {

namespace {

constexpr bool printable(char c) noexcept { return c > ' ' && c <= '~'; }

}  // namespace

stray stray_word(std::string_view head, std::uint64_t length) noexcept {
  if (head == grammar::quit_word && length == grammar::quit_word.size()) return stray::quit;
  if (head.starts_with("\xEF\xBB\xBF")) return stray::byte_order_mark;
  // Skips one leading sign, so "-5" counts as a number but a lone "-" does not.
  const std::size_t sign = !head.empty() && grammar::sign(head[0]) ? 1 : 0;
  if (head.size() > sign && grammar::digit(head[sign])) return stray::number;
  // Only a head that is the whole word is decoded: "add" becomes "ADD" and matches, while NOP
  // counts as no match.
  if (length == head.size() && length == 3) {
    std::string upper(head);
    for (char& c : upper) c = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    if (decode(upper) != op::NOP) return stray::wrong_case;
  }
  return stray::unknown;
}

std::string_view what(stray s) noexcept {
  switch (s) {
    case stray::quit:
      return "QUIT inside a program (is END missing?)";
    case stray::byte_order_mark:
      return "a byte order mark in a program";
    case stray::number:
      return "a number where an instruction is due (is END missing?)";
    case stray::wrong_case:
      return "an instruction in the wrong case";
    case stray::unknown:
      return "not an instruction";
  }
  return "";
}

std::string shown(std::string_view head, std::uint64_t length, bool printable) {
  // Comes first because head may hold only the start of a longer word.
  if (length > longest_shown) return "a word of " + std::to_string(length) + " bytes";
  if (!printable) return "a word with bytes that are not printable";
  std::string q(1, '\'');
  q.append(head);
  return q += '\'';
}

std::string shown(std::string_view token) {
  bool all = true;
  // Bytes past the first 32 go unchecked: such a token is described by its length alone.
  for (const char c : token.substr(0, longest_shown)) all = all && printable(c);
  return shown(token.substr(0, longest_shown), token.size(), all);
}

}  // namespace stackrun::strict
