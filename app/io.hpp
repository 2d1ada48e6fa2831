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
  // The descriptor that the rest of the stream comes from, or -1 when it
  // comes from several or from none; null: from none.
  int (*last_fd)(void* ctx) = nullptr;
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

// A source's read fails with -file_shrank when a regular file ends short
// of the size it had when it was opened: another process cut it. (Beyond
// every errno.)
inline constexpr int file_shrank = 1 << 16;

// The rest of a regular file, mapped copy-on-write from the descriptor's
// offset, with `pad` writable bytes after its end (for the sentinels of
// the scanners); the descriptor is left at the end of what was mapped.
//
// A file cut shorter while it is mapped would end the process with SIGBUS
// at the first page that is gone. Instead, a handler puts zero pages in
// place of the file's from that page on, and shrank_at() says where they
// begin: the data ends there, as the data of a read ends where the file
// does. (The file's last partial page is copied, not mapped, so that the
// sentinels after the data never stand in a page of the file.) One
// mapping at a time is guarded so; while one is, no other is made.
struct mapping {
  char* base = nullptr;  // of the whole reservation
  std::size_t length = 0;
  char* data = nullptr;  // the first byte of the rest of the file
  std::size_t size = 0;
  std::size_t released = 0;  // the bytes before data + released are given back

  mapping() = default;
  mapping(const mapping&) = delete;
  mapping& operator=(const mapping&) = delete;
  ~mapping();
};

// False (and nothing mapped) when fd is no regular file, the rest is
// shorter than `least`, another mapping is guarded, or the system refuses.
bool map_rest(int fd, std::size_t least, std::size_t pad, mapping& m);

// The whole pages inside `bytes`, a view of a mapping already read, leave
// the process's memory; they stay readable (from the file, or as zeros
// where it was found shorter), so a later read finds the same bytes.
void forget(std::string_view bytes) noexcept;

// Where the file's bytes were found gone (zeros from there on), or null
// while none was.
const char* shrank_at(const mapping& m) noexcept;

// The pages wholly before data + upto leave the process's memory (the
// page cache keeps them); their bytes must not be read again.
void release(mapping& m, std::size_t upto);

// Files read one after another as one stream, as cat joins them.
struct file_list {
  std::vector<int> fds;          // in order; standard input stands for "-"
  std::vector<long long> sizes;  // of each regular file when opened; -1 for others
  std::size_t at = 0;            // the one being read
};
// Opens every path up front ("-" is standard input; no path at all means
// standard input alone), so that a missing file stops the run before any
// output. Returns 0, or the errno of the first that cannot be opened, whose
// index goes to `failed` (and keeps nothing open then).
int open_files(const std::vector<std::string>& paths, file_list& files, std::size_t& failed);
void close_files(file_list& files);
source files_source(file_list* files);

// Bytes in memory, handed out at most `per_read` bytes a read.
struct memory_in {
  std::string_view rest;
  std::size_t per_read = std::string_view::npos;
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
