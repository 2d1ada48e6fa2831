// Whole populations: every program on every input (evaluate), or each
// program's loss against targets (score), on a oneTBB arena of the threads
// asked for; and a population compiled from arrays on the same threads.
//
// A call checks and narrows the inputs once for all programs. Programs of
// the same code run once: the first of each code runs, the others take its
// answers. On threads, the programs are cut into parts of neighbouring
// indexes, a few a thread, each a task: so each core writes rows of the
// caller's tables that lie together (rows interleaved between cores, as
// rows cut by hash are, took three times as long to write), and a task
// reads only its own programs. Each program's first is found in one table
// of all, a word a slot taken by compare-and-swap: a part claims the slots
// of all its programs, then runs those that took one, and a copy of a
// first that has not finished waits to the end of its part, by when the
// first's run, under way on another thread, has mostly ended. So a call is
// one pass over the threads. A program with nothing to run is answered on
// threads without a look in that table. Few programs on many inputs are
// cut along the inputs instead: each task runs a program on a run of
// inputs, and the copies follow.
//
// Inside a task each program runs on its inputs a chunk at a time, straight
// into the caller's tables (evaluate) or into its tally (score, whose
// outcomes never leave the lanes' registers), and a stop is looked for
// between chunks.
#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/partitioner.h>
#include <oneapi/tbb/task_arena.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "loss.hpp"
#include "machine.hpp"
#include "threads.hpp"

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

// oneTBB joins the tasks through its own code, which a race detector does
// not see into; every task and the caller also pass this atomic, which
// orders them where it can see (two atomic operations a task).
std::atomic<unsigned> task_order{0};

void pass() { task_order.fetch_add(1, std::memory_order_acq_rel); }

// Runs f on `threads` threads: in an arena of that many, or in oneTBB's
// own where that spans every CPU the process may use.
template <class F>
void on_threads(unsigned threads, F f) {
  pass();
  if (threads == 1 || threads == available_cpus())
    f();
  else
    arena_of(threads)->execute(f);
  pass();
}

// task(t) for every t < tasks, on the threads of the arena it runs in (on
// this one alone where threads is 1).
template <class Task>
void each(std::size_t tasks, unsigned threads, Task task) {
  if (threads == 1 || tasks == 1) {
    for (std::size_t t = 0; t < tasks; ++t) task(t);
    return;
  }
  const auto body = [&](const oneapi::tbb::blocked_range<std::size_t>& r) {
    pass();
    for (std::size_t t = r.begin(); t != r.end(); ++t) task(t);
    pass();
  };
  const oneapi::tbb::blocked_range<std::size_t> all(0, tasks, 1);
  // A call's tasks go to the threads that ran the same tasks in the
  // caller's call before, where they are free: the rows of the caller's
  // tables that a task writes, and its programs, are still in their
  // caches. One record a calling thread (oneTBB's affinity_partitioner),
  // as two calls at once must not share one; a call made from within
  // another's wait on this thread (a caller's own oneTBB task, taken up
  // while it waits) goes without.
  struct record {
    oneapi::tbb::affinity_partitioner before;
    bool busy = false;
  };
  thread_local record mine;
  record& r = mine;
  pass();
  if (r.busy) {
    oneapi::tbb::parallel_for(all, body);
  } else {
    r.busy = true;
    const struct done {
      record& r;
      ~done() { r.busy = false; }
    } after{r};
    oneapi::tbb::parallel_for(all, body, r.before);
  }
  pass();
}

// Waking threads costs tens of microseconds, more than a small call takes
// on this one: below this many runs (a program counting as this many more
// for what it costs to start), one thread.
constexpr std::size_t serial_runs = 32768;
constexpr std::size_t program_runs = 48;
// Tasks a thread, where the work allows.
constexpr std::size_t tasks_per_thread = 4;
// Inputs cut into runs are cut at multiples of a pass of the runner.
constexpr std::size_t col_unit = 256;
// Chunks of inputs that a program runs at once inside a task: the planes
// of score's buffers, and how often a stop is looked for. A long program
// runs on fewer at once, so that a chunk stays within about 2^22 steps (a
// few milliseconds) where it can.
constexpr std::size_t chunk = 1024;

STACKRUN_INLINED std::size_t chunk_for(const code& c) noexcept {
  constexpr std::size_t steps_a_chunk = std::size_t{1} << 22;
  // The plan's count lies in the program's first cache line; the list of
  // steps is elsewhere, and its size is a walk (a load from memory per
  // program at 10 inputs: a fifth of the call). Every program's code has
  // its plan (make_program).
  const std::size_t steps = c.lanes.count;
  if (steps <= steps_a_chunk / chunk) return chunk;
  return std::clamp<std::size_t>(steps_a_chunk / steps, 16, chunk);
}

unsigned worth(unsigned threads, std::size_t programs, std::size_t inputs) {
  return programs * (inputs + program_runs) < serial_runs ? 1 : threads;
}

// The plan of a program some way ahead, asked for from memory: the
// programs of a population lie hundreds of bytes apart, which the
// processor does not foresee, and at a few cases a program runs in less
// time than a load from memory takes. Its first two lines hold how it
// ends and its first steps, all that most plans of a search have; asking
// for more fills the queue of loads (200,000 programs at 10 cases).
// Eight programs ahead: at 100 cases, where a program's row of outcomes
// misses the cache too, sixteen kept more loads waiting than the run
// could use (2% to 3% slower, side by side; the same at 10 and 1,000).
constexpr std::size_t ahead = 8;
void fetch(const code& c) noexcept {
  const auto* at = reinterpret_cast<const char*>(&c.lanes);
  __builtin_prefetch(at);
  __builtin_prefetch(at + 64);
}

// The programs of a call in order of their shapes and, within a shape,
// of their indexes: at a few cases a run is a few steps, and its
// dispatch on each, where its branches were not just taken by the
// program before, costs as much again. Each one's hash and code are read
// here in one sweep in the order of indexes, which the processor
// foresees; in the order of shapes the programs lie apart, and a load of
// each would wait on memory.
struct entry {
  std::size_t index;
  std::uint64_t hash;
  const code* c;
  std::uint32_t shape;  // 0: nothing to run (shape_of)
};

// A program with nothing to run (a constant, the input, an error every
// run ends in). On threads it is answered, never looked up in the table
// that all parts share, and no copy waits for it: its answer costs no more
// than a copy, and the look costs a line from another core. On one thread
// a look in the thread's own table costs less than the answer.
bool idle(const entry& e) noexcept { return e.shape == 0; }

void order_by_shape(std::span<const program> programs, std::size_t from, std::size_t to,
                    std::vector<entry>& ordered) {
  // Shapes told apart, a power of two: no more than about as many as the
  // programs (a part of a few dozen would pay more for summing a thousand
  // counts than for sorting).
  constexpr std::size_t most = 1024;
  const std::size_t shapes = std::clamp<std::size_t>(std::bit_ceil(to - from), 64, most);
  std::array<std::uint32_t, most + 1> at;
  std::fill_n(at.begin(), shapes + 1, 0);
  for (std::size_t i = from; i < to; ++i) ++at[(shape_of(programs[i]) & (shapes - 1)) + 1];
  for (std::size_t b = 0; b < shapes; ++b) at[b + 1] += at[b];
  ordered.resize(to - from);
  for (std::size_t i = from; i < to; ++i) {
    const program& p = programs[i];
    const std::uint32_t shape = shape_of(p);
    ordered[at[shape & (shapes - 1)]++] = {i, hash_of(p), &code_of(p), shape};
  }
}

// A thread's lists, kept from call to call: a table freshly mapped each
// call cost more in page faults than its use (one of more than 1 MiB is
// given back after). Reached through a reference made once: in a shared
// object (the Python module) each look at a thread's own variable is a
// call.
struct lists {
  std::vector<std::uint64_t> table;
  std::vector<entry> ordered;
  std::vector<std::pair<std::size_t, std::size_t>> waiting;
  std::vector<const entry*> firsts;
};

// Not inlined: inlined, the compiler takes the reference for the
// variable's address, a constant it may find again where it is used, and
// in the Python module it called for it in the loops over programs (three
// calls a program: 5% of the instructions of a call at 10,000 x 100).
[[gnu::noinline]] lists& thread_lists() {
  thread_local lists own;
  return own;
}

struct give_back {
  lists& l;
  ~give_back() {
    constexpr std::size_t most = std::size_t{1} << 20;  // bytes
    if (l.table.capacity() * sizeof(std::uint64_t) > most) std::vector<std::uint64_t>().swap(l.table);
    if (l.ordered.capacity() * sizeof(entry) > most) std::vector<entry>().swap(l.ordered);
  }
};

// A slot of a table of firsts, one word: 1 + a program's index in its low
// bits (0 for an empty slot), the top bits of its hash above them, so that
// most programs of other code are told apart without a look at their
// code. A table holds twice as many slots as programs, or more.
class slot_form {
 public:
  explicit slot_form(std::size_t programs) noexcept
      : low_(programs < 0xffffffff ? 0xffffffff : std::bit_ceil(programs + 1) - 1) {}
  [[nodiscard]] std::uint64_t tag(std::uint64_t hash) const noexcept { return hash & ~low_; }
  [[nodiscard]] std::uint64_t of(std::uint64_t hash, std::size_t i) const noexcept {
    return tag(hash) | (i + 1);
  }
  [[nodiscard]] std::size_t index(std::uint64_t slot) const noexcept { return (slot & low_) - 1; }
  static std::size_t slots_for(std::size_t programs) noexcept {
    return std::bit_ceil(std::max<std::size_t>(16, 2 * programs));
  }

 private:
  std::uint64_t low_;
};

// Which programs share code (see the top of the file). On one thread (or
// where the inputs are cut), visit() goes through all programs with a
// table of the thread's own; on many, visit(k) goes through part k, of
// neighbouring programs, each part a task, with a table shared by all:
// each core then writes neighbouring rows, where rows interleaved between
// cores cost three times as much to write, and a task reads only its own
// programs. With `keep`, each program's owner and copies are kept for
// after the visits: owner(i) is the program whose answers program i takes,
// i itself for the first of its code.
class sharing {
 public:
  // `parts` parts on threads, or 0 for visit() alone.
  sharing(std::span<const program> programs, std::size_t parts, bool keep)
      : programs_(programs),
        form_(programs.size()),
        parts_(parts),
        keep_(keep),
        owners_(keep ? std::make_unique_for_overwrite<std::size_t[]>(programs.size()) : nullptr),
        next_(keep ? std::make_unique_for_overwrite<std::size_t[]>(programs.size()) : nullptr) {
    if (parts == 0) return;
    // Zeroed by the system where it is large: a page is cleared where it is
    // first written, on whichever thread.
    mask_ = slot_form::slots_for(programs.size()) - 1;
    slots_.reset(static_cast<std::uint64_t*>(std::calloc(mask_ + 1, sizeof(std::uint64_t))));
    ready_.reset(static_cast<std::uint8_t*>(std::calloc(programs.size(), 1)));
    if (slots_ == nullptr || ready_ == nullptr) throw std::bad_alloc();
  }

  [[nodiscard]] std::size_t parts() const noexcept { return parts_; }

  // Visits every program in order of their shapes: own(i, its code) for
  // the first of each code, shared(i, owner) for the others, until one of
  // them returns false (a stop).
  template <class Own, class Shared>
  void visit(Own own, Shared shared) {
    lists& here = thread_lists();
    const give_back after{here};
    order_by_shape(programs_, 0, programs_.size(), here.ordered);
    const entry* in_order = here.ordered.data();
    const std::size_t n = here.ordered.size();
    std::vector<std::uint64_t>& table = here.table;
    table.assign(slot_form::slots_for(n), 0);
    // Through a pointer of this call's own (kept in a register, where the
    // vector itself would be found again through the thread's block after
    // every call out).
    std::uint64_t* slots = table.data();
    const std::size_t mask = table.size() - 1;
    for (std::size_t x = 0; x < n; ++x) {
      if (x + ahead < n) fetch_ahead(in_order[x + ahead], slots, mask);
      const entry& e = in_order[x];
      const std::size_t j = first(
          e, [&](std::size_t s) { return slots[s]; }, mask,
          [&](std::uint64_t, std::size_t s, std::uint64_t mine) {
            slots[s] = mine;
            return true;
          });
      if (j == e.index) {
        if (keep_) {
          owners_[j] = j;
          next_[j] = none;
        }
        if (!own(j, *e.c)) return;
        continue;
      }
      if (keep_) {
        owners_[e.index] = j;
        next_[e.index] = next_[j];  // its copies: a list from the owner
        next_[j] = e.index;
      }
      if (!shared(e.index, j)) return;
    }
  }

  // Visits part k the same way, finding each program's first in the
  // shared table. A copy whose first (in another part) has not finished
  // yet waits to the end of the part; the first's run is under way on
  // another thread, which waits for nothing before it ends.
  template <class Own, class Shared>
  void visit(std::size_t k, Own own, Shared shared) {
    lists& here = thread_lists();
    const give_back after{here};
    struct quit {  // the others stop waiting for a part that stopped early
      std::atomic<bool>& gave_up;
      bool done = false;
      ~quit() {
        if (!done) gave_up.store(true, std::memory_order_relaxed);
      }
    } q{gave_up_};
    const std::size_t from = programs_.size() * k / parts_;
    order_by_shape(programs_, from, programs_.size() * (k + 1) / parts_, here.ordered);
    const entry* in_order = here.ordered.data();
    const std::size_t n = here.ordered.size();
    auto& waiting = here.waiting;
    auto& firsts = here.firsts;
    waiting.clear();
    firsts.clear();
    // The part's slots are claimed before any of its programs runs: a
    // slot's line was last written on another core, and a claim waits for
    // it. Asked for all at once, the waits overlap; made one a program
    // between runs, a call of 2,000 programs on 15 threads took an eighth
    // longer.
    std::uint64_t* slots = slots_.get();
    for (std::size_t x = 0; x < n; ++x)
      if (!idle(in_order[x])) prefetch_for_write(&slots[in_order[x].hash & mask_]);
    for (std::size_t x = 0; x < n; ++x) {
      const entry& e = in_order[x];
      if (idle(e)) {
        firsts.push_back(&e);
        continue;
      }
      const std::size_t j = first(
          e,
          [&](std::size_t s) {
            return std::atomic_ref<std::uint64_t>(slots[s]).load(std::memory_order_relaxed);
          },
          mask_,
          [&](std::uint64_t seen, std::size_t s, std::uint64_t mine) {
            return std::atomic_ref<std::uint64_t>(slots[s]).compare_exchange_strong(
                seen, mine, std::memory_order_relaxed);
          });
      if (j == e.index)
        firsts.push_back(&e);
      else
        waiting.emplace_back(e.index, j);
    }
    for (std::size_t y = 0; y < firsts.size(); ++y) {
      if (y + ahead < firsts.size()) fetch(*firsts[y + ahead]->c);
      const entry& e = *firsts[y];
      if (!own(e.index, *e.c)) return;
      if (!idle(e)) std::atomic_ref<std::uint8_t>(ready_[e.index]).store(1, std::memory_order_release);
    }
    for (const auto& [i, j] : waiting) {
      while (!finished(j)) {
        if (gave_up_.load(std::memory_order_relaxed)) return;
        std::this_thread::yield();
      }
      if (!shared(i, j)) return;
    }
    q.done = true;
  }

  [[nodiscard]] std::size_t owner(std::size_t i) const noexcept { return owners_[i]; }
  // The programs that take program i's answers: next(i) for the first,
  // next of that for the one after, until none.
  static constexpr std::size_t none = std::numeric_limits<std::size_t>::max();
  [[nodiscard]] std::size_t next(std::size_t i) const noexcept { return next_[i]; }

 private:
  // A slot asked for with the intent to write it (a plain prefetch brings
  // the line shared, and the claim then waits again to own it).
  static void prefetch_for_write(std::uint64_t* slot) noexcept {
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
    asm volatile("prefetchw %0" : : "m"(*slot));  // a no-op on processors without it
#else
    __builtin_prefetch(slot, 1);
#endif
  }

  // Each one's plan and its slot in the table are asked for from memory
  // some way ahead of its turn (a look in the table is as far from the
  // last as two random places in it).
  static void fetch_ahead(const entry& later, std::uint64_t* slots, std::size_t mask) noexcept {
    fetch(*later.c);
    prefetch_for_write(&slots[later.hash & mask]);
  }

  // The first program of e's code in a table, e itself where there is
  // none yet: read(s) reads slot s, and take(seen, s, mine) puts e in
  // slot s where it still holds `seen` (0), saying whether it did.
  template <class Read, class Take>
  std::size_t first(const entry& e, Read read, std::size_t mask, Take take) const noexcept {
    const std::uint64_t tag = form_.tag(e.hash);
    const std::uint64_t mine = form_.of(e.hash, e.index);
    for (std::size_t s = e.hash & mask;; s = (s + 1) & mask) {
      std::uint64_t v = read(s);
      if (v == 0 && take(v, s, mine)) return e.index;
      if (v == 0) v = read(s);  // another took it first
      if (form_.tag(v) != tag) continue;
      const std::size_t j = form_.index(v);
      const code& c = code_of(programs_[j]);
      if (&c == e.c || same_code(c, *e.c)) return j;
    }
  }

  [[nodiscard]] bool finished(std::size_t j) const noexcept {
    return std::atomic_ref<std::uint8_t>(ready_[j]).load(std::memory_order_acquire) != 0;
  }

  struct freed {
    void operator()(void* p) const noexcept { std::free(p); }
  };

  std::span<const program> programs_;
  slot_form form_;
  std::size_t parts_;
  bool keep_;
  std::unique_ptr<std::size_t[]> owners_;
  std::unique_ptr<std::size_t[]> next_;
  // On threads: the table, and whether each first has finished its run.
  std::size_t mask_ = 0;
  std::unique_ptr<std::uint64_t[], freed> slots_;
  std::unique_ptr<std::uint8_t[], freed> ready_;
  std::atomic<bool> gave_up_{false};
};

// The thread's scratch space, looked up once a task: in a shared object
// (the Python module) each look at a thread's own variable is a call.
// Not inlined, for the same reason as thread_lists.
[[gnu::noinline]] workspace& thread_workspace() {
  thread_local workspace w;
  return w;
}

// The state of a call.
struct job {
  std::span<const program> programs;
  checked_inputs in;
  unsigned threads;  // those worth waking for this call
  // Few programs on many inputs: each program's inputs cut into `col_runs`
  // runs of `cols`.
  std::size_t cols;
  std::size_t col_runs;
  sharing share;
  progress* watch;
  std::atomic<bool> stopped{false};
  // Where the inputs are cut, per program that runs, the runs of its
  // inputs still to finish.
  std::unique_ptr<std::atomic<std::uint32_t>[]> left;

  job(std::span<const program> p, std::span<const std::int64_t> inputs, unsigned n, progress* w)
      : programs(p),
        in(check(inputs)),
        threads(worth(n, p.size(), inputs.size())),
        cols(inputs.size()),
        col_runs(runs_of_inputs(p.size(), inputs.size(), threads)),
        share(p, col_runs > 1 || threads == 1 ? 0 : parts_of(p.size(), threads), col_runs > 1),
        watch(w) {
    if (watch != nullptr) watch->done.store(0, std::memory_order_relaxed);
    if (col_runs == 1) return;
    cols = ((inputs.size() + col_runs - 1) / col_runs + col_unit - 1) / col_unit * col_unit;
    col_runs = (inputs.size() + cols - 1) / cols;
    left = std::make_unique<std::atomic<std::uint32_t>[]>(p.size());
    for (std::size_t i = 0; i < p.size(); ++i)
      left[i].store(static_cast<std::uint32_t>(col_runs), std::memory_order_relaxed);
  }

  static std::size_t parts_for(unsigned threads) { return threads == 1 ? 1 : tasks_per_thread * threads; }
  // Parts of neighbouring programs, tasks_per_thread a thread.
  static std::size_t parts_of(std::size_t programs, unsigned threads) {
    return std::min(programs, parts_for(threads));
  }
  // Into how many runs each program's inputs are cut: more than one only
  // where there are fewer programs than tasks wanted.
  static std::size_t runs_of_inputs(std::size_t programs, std::size_t inputs, unsigned threads) {
    const std::size_t want = parts_for(threads);
    if (threads == 1 || programs == 0 || programs >= want || inputs <= col_unit) return 1;
    return std::min((want + programs - 1) / programs, (inputs + col_unit - 1) / col_unit);
  }

  [[nodiscard]] bool cut_inputs() const noexcept { return col_runs > 1; }

  // Whether the caller asked to stop (seen once, then by every task).
  bool stop() noexcept {
    if (watch == nullptr) return false;
    if (stopped.load(std::memory_order_relaxed)) return true;
    if (!watch->stop.load(std::memory_order_relaxed)) return false;
    stopped.store(true, std::memory_order_relaxed);
    return true;
  }
  // n programs are done.
  void finished(std::size_t n) noexcept {
    if (watch != nullptr && n != 0) watch->done.fetch_add(n, std::memory_order_relaxed);
  }
  // Program i has finished a run of its inputs.
  void finished_run(std::size_t i) noexcept {
    if (watch != nullptr && left[i].fetch_sub(1, std::memory_order_relaxed) == 1)
      watch->done.fetch_add(1, std::memory_order_relaxed);
  }
  void throw_if_stopped() const {
    if (stopped.load(std::memory_order_relaxed)) throw cancelled();
  }

  // The whole call: run(i, c, c0, c1, w) runs program i, of code c, on
  // inputs [c0, c1) with the thread's scratch space w and says false on a
  // stop; copy(i, owner) gives program i its owner's
  // answers, once they are all there: right after the owner's run, on the
  // thread that ran it (where they are at hand), or, where the inputs are
  // cut, after ran() has followed the runs of all programs.
  template <class Run, class Ran, class Copy>
  void go(Run run, Ran ran, Copy copy) {
    const std::size_t width = in.narrow.size();
    const std::size_t n = programs.size();
    // Program i's copies; how many.
    const auto copies_of = [&](std::size_t i) {
      std::size_t made = 0;
      for (std::size_t c = share.next(i); c != sharing::none; c = share.next(c), ++made) copy(c, i);
      return made;
    };
    // Progress a few programs at a time.
    const auto tick = [&](std::size_t& done, std::size_t n) {
      done += n;
      if (done < 16) return;
      finished(done);
      done = 0;
    };
    on_threads(threads, [&] {
      if (!cut_inputs()) {
        // Each program is looked up, then run or given the answers of the
        // first of its code.
        const auto visit = [&](auto&&... part) {
          std::size_t done = 0;
          workspace& w = thread_workspace();
          share.visit(
              part...,
              [&](std::size_t i, const code& c) {
                if (!run(i, c, 0, width, w)) return false;
                tick(done, 1);
                return true;
              },
              [&](std::size_t i, std::size_t owner) {
                copy(i, owner);
                tick(done, 1);
                return true;
              });
          finished(done);
        };
        if (share.parts() == 0)
          visit();
        else
          each(share.parts(), threads, [&](std::size_t k) { visit(k); });
        return;
      }
      // The sharing, on this thread: there are fewer programs than tasks.
      share.visit([](std::size_t, const code&) { return true; },
                  [](std::size_t, std::size_t) { return true; });
      // Few programs: each run of inputs of each, then the copies.
      each(n * col_runs, threads, [&](std::size_t t) {
        const std::size_t i = t / col_runs;
        if (share.owner(i) != i) return;
        const std::size_t c0 = t % col_runs * cols;
        if (run(i, code_of(programs[i]), c0, std::min(c0 + cols, width), thread_workspace())) finished_run(i);
      });
      if (stopped.load(std::memory_order_relaxed)) return;
      ran();
      each(n, threads, [&](std::size_t i) {
        if (share.owner(i) == i && !stop()) finished(copies_of(i));
      });
    });
    throw_if_stopped();
  }
};

void check_sizes(std::span<const program> programs, std::span<const std::int64_t> inputs, std::size_t cells,
                 const char* call) {
  // Tested by division, so that no product of sizes can wrap.
  const bool fits =
      inputs.empty() ? cells == 0 : cells % inputs.size() == 0 && cells / inputs.size() == programs.size();
  if (!fits)
    throw std::invalid_argument(std::string(call) +
                                ": the results must hold programs.size() * inputs.size()");
}

// Where evaluate writes: two planes, or a table of outcomes (through a
// thread's buffer a chunk at a time). Each runs a program's plan on the
// current lane road, which every program's code has (make_program).
struct planes {
  value* values;
  kind* kinds;
  void run(const code& c, std::span<const value> in, std::size_t at, workspace& w) const {
    run_lanes(c.lanes, in, std::span<value>(values + at, in.size()), std::span<kind>(kinds + at, in.size()),
              w.rows);
  }
  void fail(std::size_t at) const {
    values[at] = 0;
    kinds[at] = kind::input_error;
  }
  void copy(std::size_t to, std::size_t from, std::size_t n) const {
    std::memcpy(values + to, values + from, n * sizeof(value));
    std::memcpy(kinds + to, kinds + from, n * sizeof(kind));
  }
};

struct records {
  outcome* out;
  void run(const code& c, std::span<const value> in, std::size_t at, workspace& w) const {
    // Split in the thread's workspace (of its own: no other caller runs
    // on it inside a call), then joined.
    std::vector<value>& v = w.values;
    std::vector<kind>& k = w.kinds;
    v.resize(chunk);
    k.resize(chunk);
    run_lanes(c.lanes, in, std::span<value>(v.data(), in.size()), std::span<kind>(k.data(), in.size()),
              w.rows);
    for (std::size_t i = 0; i < in.size(); ++i) out[at + i] = {k[i], v[i]};
  }
  void fail(std::size_t at) const { out[at] = {kind::input_error, 0}; }
  void copy(std::size_t to, std::size_t from, std::size_t n) const {
    std::memcpy(out + to, out + from, n * sizeof(outcome));
  }
};

template <class Out>
void evaluate_into(std::span<const program> programs, std::span<const std::int64_t> inputs, Out out,
                   unsigned threads, progress* watch) {
  job j(programs, inputs, threads, watch);
  const checked_inputs& in = j.in;
  const std::size_t width = inputs.size();
  j.go(
      [&](std::size_t i, const code& c, std::size_t c0, std::size_t c1, workspace& w) {
        const std::size_t most = chunk_for(c);
        for (std::size_t at = c0; at < c1; at += most) {
          if (j.stop()) return false;
          const std::size_t n = std::min(most, c1 - at);
          out.run(c, std::span<const value>(in.narrow.data() + at, n), i * width + at, w);
        }
        if (in.outside.empty()) return true;
        const auto first = std::lower_bound(in.outside.begin(), in.outside.end(), c0);
        for (auto o = first; o != in.outside.end() && *o < c1; ++o) out.fail(i * width + *o);
        return true;
      },
      [] {}, [&](std::size_t i, std::size_t owner) { out.copy(i * width, owner * width, width); });
}

// Offsets of programs in arrays of n instructions: one more than the
// programs, rising from 0 to n.
void check_offsets(std::span<const std::int64_t> offsets, std::size_t n) {
  const auto bad = [](std::size_t i, std::int64_t at, const std::string& why) {
    return std::invalid_argument("stackrun::compile: offsets[" + std::to_string(i) + "] is " +
                                 std::to_string(at) + ", " + why);
  };
  if (offsets.empty())
    throw std::invalid_argument(
        "stackrun::compile: offsets hold one more value than there are programs, not none");
  const auto last =
      static_cast<std::int64_t>(std::min<std::size_t>(n, std::numeric_limits<std::int64_t>::max()));
  for (std::size_t i = 0; i < offsets.size(); ++i) {
    if (i == 0 && offsets[i] != 0) throw bad(i, offsets[i], "not 0");
    if (i != 0 && offsets[i] < offsets[i - 1])
      throw bad(i, offsets[i], "below the one before: offsets must not fall");
    if (offsets[i] > last) throw bad(i, offsets[i], "beyond the " + std::to_string(n) + " instructions");
  }
  if (offsets.back() != last)
    throw bad(offsets.size() - 1, offsets.back(), "not the " + std::to_string(n) + " instructions");
}

// Whether a call has nothing to run (and is then done).
bool nothing_to_run(std::span<const program> programs, std::size_t cells, progress* watch) {
  if (watch != nullptr) watch->done.store(cells == 0 ? programs.size() : 0, std::memory_order_relaxed);
  return cells == 0;
}

// Programs of the same instructions, as a program keeps them (the
// opcodes, and the operand of each NUM): a bred population holds many
// copies, and a copy takes its first's body, which never changes.
class instructions {
 public:
  instructions(std::span<const opcode> ops, std::span<const std::int64_t> operands,
               std::span<const std::int64_t> offsets)
      : ops_(ops), operands_(operands), offsets_(offsets) {}

  [[nodiscard]] std::size_t count() const noexcept { return offsets_.size() - 1; }
  [[nodiscard]] std::span<const opcode> ops(std::size_t i) const noexcept {
    return ops_.subspan(from(i), size(i));
  }
  [[nodiscard]] std::span<const std::int64_t> operands(std::size_t i) const noexcept {
    return operands_.subspan(from(i), size(i));
  }
  [[nodiscard]] std::uint64_t hash(std::size_t i) const noexcept {
    std::uint64_t h = size(i);
    for (std::size_t k = from(i); k < from(i) + size(i); ++k) {
      h = (h + static_cast<std::uint64_t>(ops_[k])) * 0x9E3779B97F4A7C15;
      if (ops_[k] == op::NUM) h = (h ^ static_cast<std::uint64_t>(operands_[k])) * 0xC2B2AE3D27D4EB4F;
    }
    return h ^ (h >> 31);
  }
  [[nodiscard]] bool same(std::size_t i, std::size_t j) const noexcept {
    if (size(i) != size(j)) return false;
    for (std::size_t k = 0; k < size(i); ++k) {
      const opcode o = ops_[from(i) + k];
      if (o != ops_[from(j) + k] || (o == op::NUM && operands_[from(i) + k] != operands_[from(j) + k]))
        return false;
    }
    return true;
  }

 private:
  [[nodiscard]] std::size_t from(std::size_t i) const noexcept {
    return static_cast<std::size_t>(offsets_[i]);
  }
  [[nodiscard]] std::size_t size(std::size_t i) const noexcept {
    return static_cast<std::size_t>(offsets_[i + 1] - offsets_[i]);
  }

  std::span<const opcode> ops_;
  std::span<const std::int64_t> operands_;
  std::span<const std::int64_t> offsets_;
};

// The programs met so far, by the hash of their instructions.
class firsts {
  struct slot {
    std::uint64_t hash = 0;
    std::size_t at = 0;  // 1 + the program's index; 0 for none
  };

 public:
  explicit firsts(std::size_t programs) {
    std::size_t size = 16;
    while (size < 2 * programs) size *= 2;
    slots_.resize(size);
  }
  // The first program met of the same instructions as program i, of hash
  // h; i itself where it is the first.
  std::size_t first(const instructions& all, std::size_t i, std::uint64_t h) {
    if (2 * (held_ + 1) > slots_.size()) grow();
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t s = h & mask;; s = (s + 1) & mask) {
      slot& e = slots_[s];
      if (e.at == 0) {
        e = {h, i + 1};
        ++held_;
        return i;
      }
      if (e.hash == h && all.same(e.at - 1, i)) return e.at - 1;
    }
  }

 private:
  // More than half full (a part larger than expected): twice the size.
  void grow() {
    std::vector<slot> old(2 * slots_.size());
    old.swap(slots_);
    const std::size_t mask = slots_.size() - 1;
    for (const slot& o : old) {
      if (o.at == 0) continue;
      std::size_t s = o.hash & mask;
      while (slots_[s].at != 0) s = (s + 1) & mask;
      slots_[s] = o;
    }
  }

  std::vector<slot> slots_;
  std::size_t held_ = 0;
};

}  // namespace

std::vector<program> compile(std::span<const opcode> ops, std::span<const std::int64_t> operands,
                             std::span<const std::int64_t> offsets, unsigned threads) {
  const unsigned n = workers(threads, "stackrun::compile");
  check_arrays(ops, operands);
  check_offsets(offsets, ops.size());
  const instructions all(ops, operands, offsets);
  const std::size_t count = all.count();
  std::vector<program> out(count);
  // Program i: compiled where it is the first of its instructions, else
  // given the body of the first, compiled before it.
  const auto one = [&](firsts& met, std::size_t i, std::uint64_t h) {
    const std::size_t first = met.first(all, i, h);
    out[i] = first == i ? compile_checked(all.ops(i), all.operands(i)) : out[first];
  };
  // A program compiles in a few hundred nanoseconds: threads only for
  // arrays that take a millisecond or so.
  constexpr std::size_t serial_instructions = std::size_t{1} << 14;
  const unsigned t = ops.size() < serial_instructions ? 1 : n;
  if (t == 1) {
    firsts met(count);
    for (std::size_t i = 0; i < count; ++i) one(met, i, all.hash(i));
    return out;
  }
  // On threads, each copy is found in its part of the hashes (cut by their
  // top bits), a task each: first every program's hash, in runs of
  // programs, then each part's programs, in order.
  std::vector<std::uint64_t> hashes(count);
  std::vector<std::uint16_t> part_of(count);  // each part reads them all: 2 bytes each
  const std::size_t runs = std::min<std::size_t>(count, std::size_t{t} * tasks_per_thread);
  const std::size_t parts = 2 * std::size_t{t};
  static_assert(2 * std::size_t{max_threads} <= std::numeric_limits<std::uint16_t>::max() + std::size_t{1});
  on_threads(t, [&] {
    each(runs, t, [&](std::size_t r) {
      for (std::size_t i = count * r / runs; i < count * (r + 1) / runs; ++i) {
        hashes[i] = all.hash(i);
        part_of[i] = static_cast<std::uint16_t>(((hashes[i] >> 32) * parts) >> 32);
      }
    });
    each(parts, t, [&](std::size_t k) {
      firsts met(count / parts);
      for (std::size_t i = 0; i < count; ++i)
        if (part_of[i] == k) one(met, i, hashes[i]);
    });
  });
  return out;
}

void evaluate(std::span<const program> programs, std::span<const std::int64_t> inputs,
              std::span<value> values, std::span<kind> kinds, unsigned threads, progress* watch) {
  const unsigned n = workers(threads, "stackrun::evaluate");
  check_sizes(programs, inputs, values.size(), "stackrun::evaluate");
  if (kinds.size() != values.size())
    throw std::invalid_argument("stackrun::evaluate: values and kinds differ in size");
  if (nothing_to_run(programs, values.size(), watch)) return;
  evaluate_into(programs, inputs, planes{values.data(), kinds.data()}, n, watch);
}

void evaluate(std::span<const program> programs, std::span<const std::int64_t> inputs,
              std::span<outcome> outcomes, unsigned threads, progress* watch) {
  const unsigned n = workers(threads, "stackrun::evaluate");
  check_sizes(programs, inputs, outcomes.size(), "stackrun::evaluate");
  if (nothing_to_run(programs, outcomes.size(), watch)) return;
  evaluate_into(programs, inputs, records{outcomes.data()}, n, watch);
}

namespace {

// Every program's tally, finished into out[i] by make(tally, over) (over:
// its running loss passed the limit and it stopped).
template <class T, class Make>
void score_into(std::span<const program> programs, std::span<const std::int64_t> inputs,
                std::span<const std::int64_t> targets, const score_options& o, unsigned threads, T* out,
                Make make) {
  if (inputs.empty()) {
    std::fill_n(out, programs.size(), make(tally{}, false));
    return;
  }
  job j(programs, inputs, threads, o.watch);
  const checked_inputs& in = j.in;
  const bool near = all_within(targets, o.loss == loss::squared ? near_squared : near_absolute);
  // For hits, and for absolute where every target is in the range, each
  // target as a value (hit_key); a flag for each input outside the range,
  // whose run has no result, where there is one.
  std::vector<value> keys(keyed(o.loss, targets) ? targets.size() : 0);
  std::transform(targets.begin(), targets.begin() + static_cast<std::ptrdiff_t>(keys.size()), keys.begin(),
                 hit_key);
  std::vector<std::uint8_t> excluded(in.outside.empty() ? 0 : inputs.size());
  for (const std::size_t x : in.outside) excluded[x] = 1;
  // A program stops where its loss so far is past the limit: each term and
  // the penalty are at least 0, so its final loss is too. So does a
  // program whose score is +inf already, by an infinite penalty.
  const bool limited = o.loss != loss::hits && o.limit < std::numeric_limits<double>::infinity();
  const bool endless = o.loss != loss::hits && o.penalty == std::numeric_limits<double>::infinity();
  const auto past = [&](const tally& t) {
    return (endless && t.failed != 0) || (limited && score_of(t, o.loss, o.penalty) > o.limit);
  };
  // Where the inputs are cut, the tallies of each run, added up after.
  struct part {
    tally sum;
    bool over = false;
  };
  std::vector<part> parts(j.cut_inputs() ? programs.size() * j.col_runs : 0);
  j.go(
      [&](std::size_t i, const code& c, std::size_t c0, std::size_t c1, workspace& space)
          STACKRUN_INLINED_LAMBDA {
            // Each chunk of inputs straight into the tally on the lane road
            // (lanes.hpp, score_lanes): every program's code has its plan.
            lane_space& w = space.rows;
            const plan& p = c.lanes;
            tally sum;
            bool over = false;
            const std::size_t most = chunk_for(c);
            for (std::size_t at = c0; at < c1 && !over; at += most) {
              if (j.stop()) return false;
              const std::size_t n = std::min(most, c1 - at);
              const score_chunk b{targets.data() + at, keys.empty() ? nullptr : keys.data() + at,
                                  excluded.empty() ? nullptr : excluded.data() + at, o.loss, near};
              score_lanes(p, std::span<const value>(in.narrow.data() + at, n), b, sum, w);
              over = past(sum);
            }
            if (!j.cut_inputs()) {
              out[i] = make(sum, over);
              return true;
            }
            parts[i * j.col_runs + c0 / j.cols] = {sum, over};
            return true;
          },
      [&] {
        // Where the inputs were cut, each program's runs added up.
        if (parts.empty()) return;
        for (std::size_t i = 0; i < programs.size(); ++i) {
          if (j.share.owner(i) != i) continue;
          part whole;
          for (std::size_t r = 0; r < j.col_runs; ++r) {
            whole.sum.add(parts[i * j.col_runs + r].sum);
            whole.over |= parts[i * j.col_runs + r].over;
          }
          out[i] = make(whole.sum, whole.over || past(whole.sum));
        }
      },
      [&](std::size_t i, std::size_t owner) { out[i] = out[owner]; });
}

void check_score(std::span<const program> programs, std::span<const std::int64_t> inputs,
                 std::span<const std::int64_t> targets, std::size_t scores, const score_options& o) {
  if (targets.size() != inputs.size())
    throw std::invalid_argument("stackrun::score: targets and inputs differ in size (" +
                                std::to_string(targets.size()) + " and " + std::to_string(inputs.size()) +
                                ")");
  if (scores != programs.size())
    throw std::invalid_argument("stackrun::score: the scores and the programs differ in size (" +
                                std::to_string(scores) + " and " + std::to_string(programs.size()) + ")");
  if (!(o.penalty >= 0)) throw std::invalid_argument("stackrun::score: the penalty is not a number >= 0");
  if (std::isnan(o.limit)) throw std::invalid_argument("stackrun::score: the limit is NaN");
}

}  // namespace

void score(std::span<const program> programs, std::span<const std::int64_t> inputs,
           std::span<const std::int64_t> targets, std::span<double> scores, const score_options& options) {
  const unsigned n = workers(options.threads, "stackrun::score");
  check_score(programs, inputs, targets, scores.size(), options);
  if (nothing_to_run(programs, programs.size(), options.watch)) return;
  score_into(programs, inputs, targets, options, n, scores.data(), [&options](const tally& t, bool over) {
    const double s =
        over ? std::numeric_limits<double>::infinity() : score_of(t, options.loss, options.penalty);
    return options.loss != loss::hits && s > options.limit ? std::numeric_limits<double>::infinity() : s;
  });
}

void score(std::span<const program> programs, std::span<const std::int64_t> inputs,
           std::span<const std::int64_t> targets, std::span<std::int64_t> hits,
           const score_options& options) {
  const unsigned n = workers(options.threads, "stackrun::score");
  check_score(programs, inputs, targets, hits.size(), options);
  if (options.loss != loss::hits)
    throw std::invalid_argument("stackrun::score: integer scores are counts of hits (loss::hits)");
  if (nothing_to_run(programs, programs.size(), options.watch)) return;
  score_into(programs, inputs, targets, options, n, hits.data(),
             [](const tally& t, bool) { return static_cast<std::int64_t>(t.hits); });
}

}  // namespace stackrun
