// Thread counts and the oneTBB arenas that run them. Not installed.
#pragma once

#include <oneapi/tbb/task_arena.h>

#include <cstddef>
#include <memory>
#include <string_view>

namespace stackrun {

// A thread count as the library takes it (0: every CPU the process may
// use; 1 to max_threads: that many; more throws std::invalid_argument
// naming `call`), as the number of threads to run on: at most the CPUs the
// process may use, since oneTBB would run no more, and say so on stderr.
unsigned workers(unsigned threads, std::string_view call);

// An arena of n threads (2 <= n <= the CPUs), shared by the calls that use
// it at once. The last few are kept for the next call, since making one
// and waking its threads costs about as much as a small population takes;
// the others go when their last call ends, so that calls with many
// different counts hold no more arenas than they use.
std::shared_ptr<oneapi::tbb::task_arena> arena_of(unsigned n);

// The arenas alive now (the kept ones and those in use), for the tests.
std::size_t live_arenas() noexcept;

}  // namespace stackrun
