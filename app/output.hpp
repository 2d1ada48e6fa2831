// Buffered answer lines. Nothing reaches the sink until a flush; the
// driver flushes before every read that may wait and at the end.
#pragma once

#include <cstddef>
#include <vector>

#include "io.hpp"
#include "machine.hpp"

namespace stackrun {

struct output {
  sink dst;
  std::vector<char> buf;
  std::size_t used = 0;
  int error = 0;  // errno of the first failed write; later output is dropped
};

void open(output& out, sink dst, std::size_t block);
// Writes what is buffered; false once a write has failed.
bool flush(output& out);

// Room for the longest line, "-1000000000\n" or "ERROR underflow\n", with
// slack for fixed-size copies.
inline constexpr std::size_t longest_line = 16;

inline void make_room(output& out) {
  if (out.buf.size() - out.used < longest_line) flush(out);
}

void put_value(output& out, value v);
void put_error(output& out);
// The line for an outcome with the kind of a failure named: the value, or
// "ERROR underflow", "ERROR value", "ERROR depth" or "ERROR input".
void put_explained(output& out, outcome o);
void put_blank(output& out);

}  // namespace stackrun
