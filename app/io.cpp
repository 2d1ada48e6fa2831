#include "io.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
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

// The size of a regular file, or -1.
long long regular_size(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? static_cast<long long>(st.st_size) : -1;
}

// The end of one file is the start of the next; the end of the last is the
// end of the input. A regular file that ends short of its size when it was
// opened was cut by another process: a failure, not an end.
long read_files(void* ctx, char* buf, std::size_t n) {
  auto* f = static_cast<file_list*>(ctx);
  for (; f->at < f->fds.size(); ++f->at) {
    const int fd = f->fds[f->at];
    const long got = read_one(fd, buf, n);
    if (got != 0) return got;
    if (f->at < f->sizes.size() && f->sizes[f->at] >= 0 && ::lseek(fd, 0, SEEK_CUR) < f->sizes[f->at])
      return -file_shrank;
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
  const std::size_t take = std::min({n, in->per_read, in->rest.size()});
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
  const auto add = [&files](int fd) {
    files.fds.push_back(fd);
    files.sizes.push_back(regular_size(fd));
  };
  if (paths.empty()) add(STDIN_FILENO);
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (paths[i] == "-") {
      add(STDIN_FILENO);
      continue;
    }
    int fd = -1;
    const int e = open_one(paths[i], fd);
    if (fd >= 0) add(fd);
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
  files.sizes.clear();
  files.at = 0;
}

namespace {

// The one mapping guarded against a file cut shorter: its file-backed
// pages [begin, end), and the first byte found gone (the lowest, when
// several threads meet the cut at once).
struct bus_guard {
  std::atomic<char*> begin{nullptr};
  std::atomic<char*> end{nullptr};
  std::atomic<char*> lost{nullptr};
  std::size_t page = 0;
  struct sigaction previous {};
};
bus_guard guard;
std::atomic<bool> guard_taken{false};
static_assert(std::atomic<char*>::is_always_lock_free, "read in a signal handler");

// A fault in the guarded pages: zero pages in place of the file's, from the
// faulting page on; the read that faulted is made again and reads zeros.
// Any other SIGBUS goes to the action there was before.
void on_bus_error(int /*signal*/, siginfo_t* info, void* /*context*/) {
  auto* const at = static_cast<char*>(info->si_addr);
  char* const begin = guard.begin.load(std::memory_order_acquire);
  char* const end = guard.end.load(std::memory_order_acquire);
  if (info->si_code <= 0 || begin == nullptr || at < begin || at >= end) {
    ::sigaction(SIGBUS, &guard.previous, nullptr);
    if (info->si_code <= 0) ::raise(SIGBUS);  // sent, not met: sent again
    return;                                   // met: met again, under that action
  }
  char* const from = begin + static_cast<std::size_t>(at - begin) / guard.page * guard.page;
  if (::mmap(from, static_cast<std::size_t>(end - from), PROT_READ | PROT_WRITE,
             MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) == MAP_FAILED) {
    ::sigaction(SIGBUS, &guard.previous, nullptr);
    return;
  }
  char* seen = guard.lost.load(std::memory_order_relaxed);
  while (
      (seen == nullptr || from < seen) &&
      !guard.lost.compare_exchange_weak(seen, from, std::memory_order_release, std::memory_order_relaxed)) {
  }
}

// Takes the guard for [begin, end), with the handler in place; false when
// another mapping holds it.
bool guard_pages(char* begin, char* end, std::size_t page) {
  if (guard_taken.exchange(true)) return false;
  static const bool installed = [page] {
    guard.page = page;
    struct sigaction action {};
    action.sa_sigaction = on_bus_error;
    action.sa_flags = SA_SIGINFO;
    ::sigemptyset(&action.sa_mask);
    return ::sigaction(SIGBUS, &action, &guard.previous) == 0;
  }();
  if (!installed) {
    guard_taken.store(false);
    return false;
  }
  guard.lost.store(nullptr, std::memory_order_relaxed);
  guard.end.store(end, std::memory_order_release);
  guard.begin.store(begin, std::memory_order_release);
  return true;
}

void unguard() {
  guard.begin.store(nullptr, std::memory_order_release);
  guard.end.store(nullptr, std::memory_order_release);
  guard_taken.store(false);
}

}  // namespace

mapping::~mapping() {
  if (base == nullptr) return;
  unguard();
  ::munmap(base, length);
}

const char* shrank_at(const mapping& m) noexcept {
  return m.base != nullptr ? guard.lost.load(std::memory_order_acquire) : nullptr;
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
  // The file's whole pages are mapped; its last partial page, and the
  // padding after it, are anonymous pages that the process owns.
  const std::size_t whole = (skip + size) / upage * upage;
  void* base =
      ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (base == MAP_FAILED) return false;
  char* const bytes = static_cast<char*>(base);
  if (!guard_pages(bytes, bytes + whole, upage)) {
    ::munmap(base, length);
    return false;
  }
  const auto tail = static_cast<std::size_t>(skip + size - whole);
  const off_t tail_at = from + static_cast<off_t>(whole);
  ssize_t got = 0;
  if ((whole > 0 &&
       ::mmap(base, whole, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_FIXED, fd, from) == MAP_FAILED) ||
      (got = tail > 0 ? ::pread(fd, bytes + whole, tail, tail_at) : 0) < 0 ||
      ::lseek(fd, st.st_size, SEEK_SET) < 0) {
    unguard();
    ::munmap(base, length);
    return false;
  }
  // A tail read short: the file is already shorter.
  if (static_cast<std::size_t>(got) < tail) guard.lost.store(bytes + whole + got, std::memory_order_release);
  if (whole > 0) ::madvise(base, whole, MADV_SEQUENTIAL);
  m.base = bytes;
  m.length = length;
  m.data = m.base + skip;
  m.size = size;
  m.released = 0;
  return true;
}

void forget(std::string_view bytes) noexcept {
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  // From the first page boundary inside, whole pages only.
  const std::size_t lead = (page - reinterpret_cast<std::uintptr_t>(bytes.data()) % page) % page;
  if (bytes.size() <= lead) return;
  const std::size_t whole = (bytes.size() - lead) / page * page;
  if (whole > 0) ::madvise(const_cast<char*>(bytes.data() + lead), whole, MADV_DONTNEED);
}

void release(mapping& m, std::size_t upto) {
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const std::size_t from = static_cast<std::size_t>(m.data - m.base) + m.released;
  const std::size_t to = (static_cast<std::size_t>(m.data - m.base) + upto) / page * page;
  if (to <= from || to - from < (std::size_t{1} << 20)) return;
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
