#include "io.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace stackrun {

namespace {

long read_fd(void* ctx, char* buf, std::size_t n) {
  const int fd = *static_cast<int*>(ctx);
  for (;;) {
    const ssize_t got = ::read(fd, buf, n);
    if (got >= 0) return static_cast<long>(got);
    if (errno != EINTR) return -errno;
  }
}

int write_fd(void* ctx, const char* buf, std::size_t n) {
  const int fd = *static_cast<int*>(ctx);
  while (n > 0) {
    const ssize_t put = ::write(fd, buf, n);
    if (put < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    buf += put;
    n -= static_cast<std::size_t>(put);
  }
  return 0;
}

bool ready_fd(void* ctx) {
  pollfd p{*static_cast<int*>(ctx), POLLIN, 0};
  return ::poll(&p, 1, 0) != 0;  // readable, at its end, or failed: a read returns at once
}

long read_memory(void* ctx, char* buf, std::size_t n) {
  auto* in = static_cast<memory_in*>(ctx);
  const std::size_t take = std::min({n, in->piece, in->rest.size()});
  std::copy_n(in->rest.data(), take, buf);
  in->rest.remove_prefix(take);
  return static_cast<long>(take);
}

int write_memory(void* ctx, const char* buf, std::size_t n) {
  auto* out = static_cast<memory_out*>(ctx);
  const std::size_t room = out->room - std::min(out->room, out->text.size());
  out->text.append(buf, std::min(n, room));
  return n <= room ? 0 : out->error;
}

}  // namespace

source fd_source(int* fd) { return {fd, read_fd, ready_fd}; }
sink fd_sink(int* fd) { return {fd, write_fd}; }
source memory_source(memory_in* in) { return {in, read_memory}; }
sink memory_sink(memory_out* out) { return {out, write_memory}; }

}  // namespace stackrun
