// The rules of --strict for program text: what a careful author never
// writes in a program, which the filter (with --strict) and the library
// (compile(text, true)) refuse alike. Two rules, at the two places where
// the grammar already branches:
//   - a word that is no command (it would do nothing): QUIT, a word that
//     begins with a byte order mark, a number or a word that begins like
//     one, a command in the wrong case, any other word;
//   - a number that runs into other characters ("NUM 5ADD", a count or a
//     value "1e5"): the byte after its digits is not white space.
// Not installed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "code.hpp"

namespace stackrun::strict {

// Why a word that is no command has no place in a careful program.
enum class stray : std::uint8_t { quit, byte_order_mark, number, wrong_case, unknown };

// The kind of stray word, from its first bytes (`head`: the whole word, or
// at least its first eight bytes) and its whole length.
stray stray_word(std::string_view head, std::uint64_t length) noexcept;

// What the diagnostic says of it; the word itself follows, quoted, when
// quotes_word().
std::string_view what(stray s) noexcept;
constexpr bool quotes_word(stray s) noexcept { return s != stray::quit && s != stray::byte_order_mark; }

// A number due that runs into other characters: `after` is the byte that
// ends its digits.
constexpr bool glued(char after) noexcept { return !blank(after); }

// A token as a diagnostic shows it: quoted when it is short printable
// ASCII, otherwise described, so that no input byte reaches a terminal.
// `head` holds its first bytes (up to longest_shown of them).
inline constexpr std::size_t longest_shown = 32;
std::string shown(std::string_view head, std::uint64_t length, bool printable);
// The same for a token held whole.
std::string shown(std::string_view token);

}  // namespace stackrun::strict
