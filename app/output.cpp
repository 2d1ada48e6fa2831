#include "output.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>

namespace stackrun {

void open(output& out, sink dst, std::size_t block) {
  out.dst = dst;
  out.buf.assign(std::max(block, 2 * longest_line), '\0');
  out.used = 0;
  out.error = 0;
}

bool flush(output& out) {
  if (out.error == 0 && out.used > 0) out.error = out.dst.write(out.dst.ctx, out.buf.data(), out.used);
  out.used = 0;
  return out.error == 0;
}

void put_value(output& out, value v) {
  make_room(out);
  char* at = out.buf.data() + out.used;
  char* end = std::to_chars(at, at + longest_line, v).ptr;
  *end++ = '\n';
  out.used += static_cast<std::size_t>(end - at);
}

void put_error(output& out) {
  make_room(out);
  std::memcpy(out.buf.data() + out.used, "ERROR\n", 6);
  out.used += 6;
}

void put_blank(output& out) {
  make_room(out);
  out.buf[out.used++] = '\n';
}

}  // namespace stackrun
