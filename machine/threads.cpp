// Thread counts and arenas (see threads.hpp).
#include "threads.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>

#include "runner.hpp"

namespace stackrun {

unsigned workers(unsigned threads, std::string_view call) {
  if (threads > max_threads)
    throw std::invalid_argument(std::string(call) + ": the thread count is not a number from 0 to " +
                                std::to_string(max_threads) + ": " + std::to_string(threads));
  const unsigned cpus = available_cpus();
  return threads == 0 ? cpus : std::min(threads, cpus);
}

namespace {

std::atomic<std::size_t> alive{0};

// An arena that counts itself.
struct counted_arena : oneapi::tbb::task_arena {
  explicit counted_arena(unsigned n) : oneapi::tbb::task_arena(static_cast<int>(n)) {
    alive.fetch_add(1, std::memory_order_relaxed);
  }
  counted_arena(const counted_arena&) = delete;
  counted_arena& operator=(const counted_arena&) = delete;
  counted_arena(counted_arena&&) = delete;
  counted_arena& operator=(counted_arena&&) = delete;
  ~counted_arena() { alive.fetch_sub(1, std::memory_order_relaxed); }
};

struct kept {
  unsigned n = 0;
  std::shared_ptr<oneapi::tbb::task_arena> arena;
};

}  // namespace

std::shared_ptr<oneapi::tbb::task_arena> arena_of(unsigned n) {
  static std::mutex guard;
  // Never destroyed: destroyed at exit, the arenas could outlive oneTBB's
  // own state, and left unreachable they would be a leak to LeakSanitizer.
  static auto& recent = *new std::array<kept, 4>;  // NOLINT(cppcoreguidelines-owning-memory)
  const std::lock_guard<std::mutex> lock(guard);
  // Most recent first: a hit moves to the front, a miss pushes the last out.
  auto hit = std::find_if(recent.begin(), recent.end(), [n](const kept& k) { return k.n == n && k.arena; });
  if (hit == recent.end()) {
    hit = recent.end() - 1;
    *hit = kept{n, std::make_shared<counted_arena>(n)};
  }
  std::rotate(recent.begin(), hit, hit + 1);
  return recent.front().arena;
}

std::size_t live_arenas() noexcept { return alive.load(std::memory_order_relaxed); }

}  // namespace stackrun
