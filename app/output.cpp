#include "output.hpp"

#include <algorithm>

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

}  // namespace stackrun
