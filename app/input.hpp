// The tokenizer: words and numbers from a stream read in large blocks.
//
// A word is a maximal run of bytes that are not white space. A number is an
// optional sign and decimal digits; it ends at the first byte that cannot
// continue it, which starts the next token. Tokens may cross block
// boundaries and be of any length: memory stays at one block.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "io.hpp"

namespace stackrun {

// Where a token starts; line 0 stands for the end of the input.
struct position {
  std::uint64_t line = 0;
  std::uint64_t column = 0;
};

struct input {
  source src;
  std::vector<char> buf;  // one block and a sentinel blank
  const char* pos = nullptr;
  const char* end = nullptr;
  bool ended = false;
  int error = 0;  // errno of a failed read, which also ends the input
  position base{1, 1};  // where buf[0] stands
  // Where the last number began: a pointer into the current block, or,
  // when the number crossed blocks, its position.
  const char* number_start = nullptr;
  position number_where;
  // Called before every read that may wait, so answers due are out first.
  void (*before_read)(void* ctx) = nullptr;
  void* hook = nullptr;
};

void open(input& in, source src, std::size_t block);

// The first bytes of a word: enough to tell every word the driver knows.
struct word {
  static constexpr std::size_t keep = 8;
  char text[keep] = {};
  std::size_t len = 0;  // keep stands for keep or more
  std::string_view view() const noexcept { return {text, len}; }
};

// Reads the next word; false at the end of the input.
bool next_word(input& in, word& w);

struct number {
  enum kind_t : std::uint8_t { ok, ended, other } got = ended;
  std::int64_t value = 0;  // saturated: magnitudes past 10^12 read as 10^12
};

// Reads the number that is due.
number next_number(input& in);
// Where the next byte to read stands.
position here(const input& in);
// Where the number just read starts, or the end of the input if none was
// there (valid until the next read).
position number_position(const input& in);

}  // namespace stackrun
