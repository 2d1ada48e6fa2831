// The runner: compiled code over batches of values, many lanes at a time.
// Not installed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "code.hpp"

namespace stackrun {

// Scratch space for batch runs; reuse it to run without allocating.
struct workspace {
  std::vector<value> regs;
  std::vector<std::int32_t> failed;
  std::size_t lanes = 0;
};

// The number of values that one pass of a batch run takes for this code.
std::size_t lanes_for(const code& c) noexcept;

// Runs c once for each value of `in` (each within the range) into `out`
// (the same size).
void run(const code& c, std::span<const value> in, std::span<outcome> out, workspace& w);
outcome run(const code& c, value input);

// The number of CPUs this process may run on (at least 1).
unsigned available_cpus() noexcept;

}  // namespace stackrun
