// The compiler: program text or instructions, one at a time, into code.
// How the code looks is described at the top of compiler.cpp. Not installed.
#pragma once

#include <cstdint>
#include <vector>

#include "code.hpp"

namespace stackrun {

// Compiles a program one instruction at a time, as it is read.
struct builder {
  code out;
  std::vector<ref> stack;            // the slots, bottom first
  std::vector<std::uint32_t> uses;   // per register: the slots that hold it
  std::vector<std::uint32_t> spare;  // registers no slot holds
  bool settled = false;              // the fate is fixed: later words change nothing
};

void start(builder& b);
// Adds one instruction; `operand` is read for NUM only.
void add(builder& b, op o, std::int64_t operand = 0);
// Finishes the program; b.out holds the code until the next start.
const code& finish(builder& b);

}  // namespace stackrun
