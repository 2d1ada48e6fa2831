// Every value of the range through the number formatter, against
// std::to_chars: 2,000,000,001 lines. Too long for the suite; run it with
// `make exhaustive`. Usage: format-exhaustive [threads]
#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "output.hpp"

namespace {

using stackrun::value;

// Checks the lines it is given against the values from `next` on.
struct checker {
  std::int64_t next = 0;
  std::int64_t wrong = 0;  // how many lines differ
  std::int64_t first_wrong = 0;
};

// Works out each expected line from the running value, so no table of answers is held. A line cut
// short by the end of the buffer counts as wrong, so this relies on every write ending at a line
// end.
int check(void* ctx, const char* buf, std::size_t n) {
  auto& c = *static_cast<checker*>(ctx);
  const char* p = buf;
  const char* end = buf + n;
  while (p < end) {
    // The longest line, "-1000000000" and its newline, takes 12 bytes.
    char want[16];
    char* stop = std::to_chars(want, want + sizeof want, static_cast<value>(c.next)).ptr;
    *stop++ = '\n';
    const auto len = static_cast<std::size_t>(stop - want);
    if (static_cast<std::size_t>(end - p) < len || std::memcmp(p, want, len) != 0) {
      // Values come in ascending order, so the first mismatch is also the lowest in the range.
      if (c.wrong++ == 0) c.first_wrong = c.next;
      const char* line_end =
          static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
      // Picks up again after the next newline, so a line of the wrong length costs one mismatch
      // and does not shift the rest.
      p = line_end != nullptr ? line_end + 1 : end;
    } else {
      p += len;
    }
    ++c.next;
  }
  return 0;
}

// Formats [from, to) through a fresh output that checks what it writes.
checker format_range(std::int64_t from, std::int64_t to) {
  checker c;
  c.next = from;
  stackrun::output out;
  stackrun::open(out, stackrun::sink{&c, check}, std::size_t{1} << 16);
  for (std::int64_t v = from; v < to; ++v) stackrun::put_value(out, static_cast<value>(v));
  // Hands the buffered tail to check; c is complete only after this.
  stackrun::flush(out);
  return c;
}

}  // namespace

int main(int argc, char** argv) {
  const unsigned threads = argc > 1 ? static_cast<unsigned>(std::atoi(argv[1]))
                                    : std::max(1u, std::thread::hardware_concurrency());
  constexpr std::int64_t lo = -stackrun::value_limit;
  constexpr std::int64_t hi = std::int64_t{stackrun::value_limit} + 1;
  // 4,194,304 values a chunk, so the range splits into 477 chunks, the last one short.
  constexpr std::int64_t chunk = 1 << 22;
  std::atomic<std::int64_t> taken{lo};
  std::atomic<std::int64_t> wrong{0};
  // hi lies above every value tested, so any real mismatch replaces it.
  std::atomic<std::int64_t> first_wrong{hi};
  std::vector<std::thread> pool;
  // An argument of 0, or one atoi cannot read, still gives one thread.
  for (unsigned t = 0; t < std::max(threads, 1u); ++t)
    pool.emplace_back([&] {
      // fetch_add gives each chunk to one thread.
      for (std::int64_t from; (from = taken.fetch_add(chunk)) < hi;) {
        const checker c = format_range(from, std::min(from + chunk, hi));
        if (c.wrong == 0) continue;
        wrong += c.wrong;
        std::int64_t seen = first_wrong.load();
        // A failed exchange reloads seen, so the loop ends once a lower value is stored.
        while (c.first_wrong < seen && !first_wrong.compare_exchange_weak(seen, c.first_wrong)) {
        }
      }
    });
  for (std::thread& t : pool) t.join();
  if (wrong != 0) {
    std::printf("format-exhaustive: %lld of %lld values differ from std::to_chars, the first %lld\n",
                static_cast<long long>(wrong.load()), static_cast<long long>(hi - lo),
                static_cast<long long>(first_wrong.load()));
    return 1;
  }
  std::printf("format-exhaustive: all %lld values from %lld to %lld format as std::to_chars does\n",
              static_cast<long long>(hi - lo), static_cast<long long>(lo), static_cast<long long>(hi - 1));
  return 0;
}
