/*
 * Sets up the answer buffer, empties it into the sink and adds lines naming a failure; open()
 * comes first, as the rest works from its pointers.
 */
#include "output.hpp"

#include <algorithm>
#include <cstring>
#include <string_view>

namespace stackrun {

void open(output& out, sink dst, std::size_t size) {
  out.dst = dst;
  // At least 16 * 16 = 256 bytes, so an emptied buffer holds least_lines lines.
  out.buf.assign(std::max(size, least_lines * longest_line), '\0');
  out.at = out.buf.data();
  out.stop = out.at + out.buf.size();
  out.error = 0;
}

bool flush(output& out) {
  const auto used = static_cast<std::size_t>(out.at - out.buf.data());
  if (out.error == 0 && used > 0) out.error = out.dst.write(out.dst.ctx, out.buf.data(), used);
  // Rewound even after a failure, so that later lines still find room.
  out.at = out.buf.data();
  return out.error == 0;
}

void put_explained(output& out, outcome o) {
  std::string_view line;
  switch (o.kind) {
    case kind::result:
      return put_value(out, o.value);
    case kind::value_error:
      line = "ERROR value\n";
      break;
    case kind::underflow:
      line = "ERROR underflow\n";
      break;
    case kind::depth_error:
      line = "ERROR depth\n";
      break;
    case kind::input_error:
      line = "ERROR input\n";
      break;
  }
  // "ERROR underflow\n" takes all 16 bytes of the room for one line.
  char* at = cursor(out, 1);
  std::memcpy(at, line.data(), line.size());
  commit(out, at + line.size());
}

}  // namespace stackrun
