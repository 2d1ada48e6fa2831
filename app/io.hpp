// Where the driver reads from and writes to: file descriptors for the
// process, memory for tests and the fuzzer.
#pragma once

#include <cerrno>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace stackrun {

// Reads up to n bytes into buf: the count read, 0 at the end, or -errno.
struct source {
  void* ctx = nullptr;
  long (*read)(void* ctx, char* buf, std::size_t n) = nullptr;
  // False when the next read may wait for its writer; null: it never waits.
  bool (*ready)(void* ctx) = nullptr;
};

inline bool ready(const source& s) { return s.ready == nullptr || s.ready(s.ctx); }

// Writes all n bytes: 0, or the errno of the failure.
struct sink {
  void* ctx = nullptr;
  int (*write)(void* ctx, const char* buf, std::size_t n) = nullptr;
};

// ctx points at the int descriptor, which must outlive the source or sink.
source fd_source(int* fd);
sink fd_sink(int* fd);
// Both wait with poll() while a non-blocking descriptor has nothing ready.

// Files read one after another as one stream, as cat joins them.
struct file_list {
  std::vector<int> fds;  // in order; standard input stands for "-"
  std::size_t at = 0;    // the one being read
};
// Opens every path up front ("-" is standard input; no path at all means
// standard input alone), so that a missing file stops the run before any
// output. Returns "path: reason" for the first that cannot be opened (and
// keeps nothing open then), or an empty string.
std::string open_files(const std::vector<std::string>& paths, file_list& files);
void close_files(file_list& files);
source files_source(file_list* files);

// Bytes in memory, handed out at most `piece` at a time.
struct memory_in {
  std::string_view rest;
  std::size_t piece = std::string_view::npos;
};
source memory_source(memory_in* in);

// Appends to a string; fails with `error` once `room` bytes are written.
struct memory_out {
  std::string text;
  std::size_t room = std::string::npos;
  int error = ENOSPC;
};
sink memory_sink(memory_out* out);

}  // namespace stackrun
