#include "io.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace stackrun {

namespace {

// A descriptor left non-blocking (by whoever shares it) is waited on, not
// given up on: 0, or the errno of the failed wait.
int wait_ready(int fd, short events) {
  pollfd p{fd, events, 0};
  while (::poll(&p, 1, -1) < 0)
    if (errno != EINTR) return errno;
  return 0;
}

bool again(int e) { return e == EAGAIN || e == EWOULDBLOCK; }

long read_one(int fd, char* buf, std::size_t n) {
  for (;;) {
    const ssize_t got = ::read(fd, buf, n);
    if (got >= 0) return static_cast<long>(got);
    const int e = errno;
    if (e == EINTR) continue;
    if (!again(e)) return -e;
    if (const int w = wait_ready(fd, POLLIN); w != 0) return -w;
  }
}

long read_fd(void* ctx, char* buf, std::size_t n) { return read_one(*static_cast<int*>(ctx), buf, n); }

// The end of one file is the start of the next; the end of the last is the
// end of the input.
long read_files(void* ctx, char* buf, std::size_t n) {
  auto* f = static_cast<file_list*>(ctx);
  for (; f->at < f->fds.size(); ++f->at) {
    const long got = read_one(f->fds[f->at], buf, n);
    if (got != 0) return got;
  }
  return 0;
}

int write_fd(void* ctx, const char* buf, std::size_t n) {
  const int fd = *static_cast<int*>(ctx);
  while (n > 0) {
    const ssize_t put = ::write(fd, buf, n);
    if (put < 0) {
      const int e = errno;
      if (e == EINTR) continue;
      if (!again(e)) return e;
      if (const int w = wait_ready(fd, POLLOUT); w != 0) return w;
      continue;
    }
    buf += put;
    n -= static_cast<std::size_t>(put);
  }
  return 0;
}

// A read returns at once when the descriptor is readable, at its end, or
// failed.
bool ready_one(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) != 0;
}

bool ready_fd(void* ctx) { return ready_one(*static_cast<int*>(ctx)); }

int last_fd(void* ctx) { return *static_cast<int*>(ctx); }

int last_file(void* ctx) {
  const auto* f = static_cast<const file_list*>(ctx);
  return f->at + 1 == f->fds.size() ? f->fds[f->at] : -1;
}

// What the next read of a descriptor meets.
enum class next_read : unsigned char { data, end, wait };

next_read what_next(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    const off_t at = ::lseek(fd, 0, SEEK_CUR);
    return at >= 0 && at >= st.st_size ? next_read::end : next_read::data;
  }
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 0) == 0) return next_read::wait;
  // Readable with nothing to read: its writer is gone. (A descriptor that
  // cannot say how much it holds is read.)
  int held = 0;
  if ((p.revents & POLLHUP) != 0 && ::ioctl(fd, FIONREAD, &held) == 0 && held == 0) return next_read::end;
  return next_read::data;
}

// A read moves on from a file at its end to the next, which may wait (a
// file before "-"): the next file with something to say decides.
bool ready_files(void* ctx) {
  const auto* f = static_cast<const file_list*>(ctx);
  for (std::size_t i = f->at; i < f->fds.size(); ++i) {
    const next_read n = what_next(f->fds[i]);
    if (n != next_read::end) return n == next_read::data;
  }
  return true;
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

// A directory opens but cannot be read: it is refused with the others.
int open_one(const std::string& path, int& fd) {
  fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) return EISDIR;
  return 0;
}

}  // namespace

int open_files(const std::vector<std::string>& paths, file_list& files, std::size_t& failed) {
  close_files(files);
  if (paths.empty()) files.fds.push_back(STDIN_FILENO);
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (paths[i] == "-") {
      files.fds.push_back(STDIN_FILENO);
      continue;
    }
    int fd = -1;
    const int e = open_one(paths[i], fd);
    if (fd >= 0) files.fds.push_back(fd);
    if (e != 0) {
      close_files(files);
      failed = i;
      return e;
    }
  }
  return 0;
}

void close_files(file_list& files) {
  for (const int fd : files.fds)
    if (fd != STDIN_FILENO) ::close(fd);
  files.fds.clear();
  files.at = 0;
}

mapping::~mapping() {
  if (base != nullptr) ::munmap(base, length);
}

bool map_rest(int fd, std::size_t least, std::size_t pad, mapping& m) {
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  const off_t at = ::lseek(fd, 0, SEEK_CUR);
  if (at < 0 || st.st_size - at < static_cast<off_t>(least)) return false;
  const auto page = static_cast<off_t>(::sysconf(_SC_PAGESIZE));
  const off_t from = at - at % page;
  const auto skip = static_cast<std::size_t>(at - from);
  const auto size = static_cast<std::size_t>(st.st_size - at);
  const auto upage = static_cast<std::size_t>(page);
  const std::size_t length = (skip + size + pad + upage - 1) / upage * upage;
  // Anonymous pages after the file's last one hold the padding, and the
  // part of the last page past the end is the process's own copy.
  void* base =
      ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (base == MAP_FAILED) return false;
  if (::mmap(base, skip + size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_FIXED, fd, from) == MAP_FAILED ||
      ::lseek(fd, st.st_size, SEEK_SET) < 0) {
    ::munmap(base, length);
    return false;
  }
  ::madvise(base, skip + size, MADV_SEQUENTIAL);
  m.base = static_cast<char*>(base);
  m.length = length;
  m.data = m.base + skip;
  m.size = size;
  m.released = 0;
  return true;
}

void release(mapping& m, std::size_t upto) {
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const std::size_t from = static_cast<std::size_t>(m.data - m.base) + m.released;
  const std::size_t to = (static_cast<std::size_t>(m.data - m.base) + upto) / page * page;
  if (to <= from || to - from < (std::size_t{4} << 20)) return;
  const std::size_t start = (from + page - 1) / page * page;
  if (to > start) ::madvise(m.base + start, to - start, MADV_DONTNEED);
  m.released = to - static_cast<std::size_t>(m.data - m.base);
}

source fd_source(int* fd) { return {fd, read_fd, ready_fd, last_fd}; }
source files_source(file_list* files) { return {files, read_files, ready_files, last_file}; }
sink fd_sink(int* fd) { return {fd, write_fd}; }
source memory_source(memory_in* in) { return {in, read_memory}; }
sink memory_sink(memory_out* out) { return {out, write_memory}; }

}  // namespace stackrun
