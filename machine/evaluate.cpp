// Whole populations: every program on every input, on a oneTBB arena of
// the threads asked for. The inputs are checked and narrowed once for all
// programs; each task runs a tile of programs over a run of inputs.
#include <oneapi/tbb/blocked_range2d.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "machine.hpp"

namespace stackrun {

namespace {

struct checked_inputs {
  std::vector<value> narrow;         // 0 where the input is outside the range
  std::vector<std::size_t> outside;  // the indexes of those inputs
};

checked_inputs check(std::span<const std::int64_t> inputs) {
  checked_inputs c;
  c.narrow.resize(inputs.size());
  for (std::size_t j = 0; j < inputs.size(); ++j) {
    const bool inside = in_range(inputs[j]);
    c.narrow[j] = inside ? static_cast<value>(inputs[j]) : 0;
    if (!inside) c.outside.push_back(j);
  }
  return c;
}

// Programs [rows) on inputs [cols), into their places in the row-major table.
void run_tile(std::span<const program> programs, const checked_inputs& in, std::span<outcome> outcomes,
              oneapi::tbb::blocked_range<std::size_t> rows, oneapi::tbb::blocked_range<std::size_t> cols) {
  thread_local workspace w;
  const std::size_t width = in.narrow.size();
  const std::span<const value> values(in.narrow.data() + cols.begin(), cols.size());
  const auto first = std::lower_bound(in.outside.begin(), in.outside.end(), cols.begin());
  const auto last = std::lower_bound(first, in.outside.end(), cols.end());
  for (std::size_t i = rows.begin(); i != rows.end(); ++i) {
    const std::span<outcome> row = outcomes.subspan(i * width, width);
    run(code_of(programs[i]), values, row.subspan(cols.begin(), cols.size()), w);
    for (auto j = first; j != last; ++j) row[*j] = {kind::input_error, 0};
  }
}

// oneTBB joins the tiles through its own code, which a race detector does
// not see into; every tile and the caller also pass this atomic, which
// orders them where it can see (two atomic operations a tile).
std::atomic<unsigned> tile_order{0};

void pass() { tile_order.fetch_add(1, std::memory_order_acq_rel); }

// One arena per thread count, made on first use and kept: making one and
// waking its threads anew costs about as much as a small population takes.
// Never freed, so that no arena outlives oneTBB's own state at exit.
oneapi::tbb::task_arena& arena_of(unsigned threads) {
  static std::mutex guard;
  // The map is never destroyed either: destroyed at exit, it would leave
  // the arenas unreachable, a leak to LeakSanitizer.
  static auto& arenas =
      *new std::map<unsigned, oneapi::tbb::task_arena*>;  // NOLINT(cppcoreguidelines-owning-memory)
  const std::lock_guard<std::mutex> lock(guard);
  oneapi::tbb::task_arena*& a = arenas[threads];
  if (a == nullptr)
    a = new oneapi::tbb::task_arena(static_cast<int>(threads));  // NOLINT(cppcoreguidelines-owning-memory)
  return *a;
}

}  // namespace

void evaluate(std::span<const program> programs, std::span<const std::int64_t> inputs,
              std::span<outcome> outcomes, unsigned threads) {
  // Tested by division, so that no product of sizes can wrap.
  const bool fits = inputs.empty() ? outcomes.empty()
                                   : outcomes.size() % inputs.size() == 0 &&
                                         outcomes.size() / inputs.size() == programs.size();
  if (!fits)
    throw std::invalid_argument("stackrun::evaluate: outcomes must hold programs.size() * inputs.size()");
  if (outcomes.empty()) return;
  const checked_inputs in = check(inputs);
  const unsigned n = threads == 0 ? available_cpus() : threads;
  const oneapi::tbb::blocked_range<std::size_t> all_rows(0, programs.size());
  const oneapi::tbb::blocked_range<std::size_t> all_cols(0, inputs.size());
  // Waking threads costs tens of microseconds, more than a small table
  // takes on this one.
  constexpr std::size_t small_table = 4096;
  if (n == 1 || outcomes.size() < small_table) return run_tile(programs, in, outcomes, all_rows, all_cols);
  // Many programs: whole rows, a few programs a task. Few programs: each
  // row is also cut into runs of inputs, so that every thread has work.
  constexpr std::size_t run_of_inputs = 4096;
  const bool few = programs.size() < 8 * std::size_t{n};
  const std::size_t col_grain = few ? run_of_inputs : inputs.size();
  const std::size_t row_grain = few ? 1 : std::max<std::size_t>(1, 4096 / inputs.size());
  const oneapi::tbb::blocked_range2d<std::size_t> table(0, programs.size(), row_grain, 0, inputs.size(),
                                                        col_grain);
  const auto all_tiles = [&] {
    oneapi::tbb::parallel_for(table, [&](const oneapi::tbb::blocked_range2d<std::size_t>& tile) {
      pass();
      run_tile(programs, in, outcomes, tile.rows(), tile.cols());
      pass();
    });
  };
  pass();
  if (threads == 0) {
    all_tiles();  // oneTBB's own arena already spans every CPU the process may use
  } else {
    arena_of(n).execute(all_tiles);
  }
  pass();
}

}  // namespace stackrun
