// The edges of the lane roads: for each rule in vector form, a program
// and inputs at and beside each boundary that the rule draws. The lane
// roads' tests run them through the library (lanes_test.cpp) and through
// the filter's long batches (e2e_test.cpp).
#pragma once

#include <vector>

#include <stackrun/stackrun.hpp>

namespace lane_edges {

using stackrun::value;
inline constexpr value limit = stackrun::value_limit;

struct edge {
  const char* what;
  const char* program;
  std::vector<value> inputs;
};

// Inputs at and beside each boundary that a rule's vector form draws.
inline const edge edges[] = {
    {"sums at the range's edges", "NUM 1 ADD", {limit - 1, limit, -limit, -limit - 0, 0}},
    {"sums of two registers",
     "DUP ADD",
     {limit / 2, limit / 2 + 1, -limit / 2, -limit / 2 - 1, limit, -limit}},
    {"differences", "DUP INV SUB", {limit / 2, limit / 2 + 1, -limit / 2 - 1, 1}},
    {"products by a constant at the bound",
     "NUM 7 MUL",
     {142857142, 142857143, -142857142, -142857143, limit, 0}},
    {"products by a negative constant", "NUM -2 MUL", {limit / 2, limit / 2 + 1, -limit / 2, -limit / 2 - 1}},
    {"products by the range's end", "NUM 1000000000 MUL", {1, -1, 0, 2, -2}},
    {"squares at the bound", "DUP MUL", {31622, 31623, -31622, -31623, 0, limit}},
    // A run of sums and products by constants is one step of the plan,
    // its operand tested (affine_run): at the edges of each step's own
    // rule, where the last result alone would lie in the range.
    {"runs of sums by constants", "NUM 5 ADD NUM -3 ADD", {limit - 5, limit - 4, limit - 2, -limit, 0}},
    {"a run of sums back to its operand", "NUM 7 ADD NUM -7 ADD", {limit - 7, limit - 6, limit, -limit}},
    {"a product then a sum by constants",
     "NUM 3 MUL NUM 7 ADD",
     {333333331, 333333332, 333333333, 333333334, -333333333, -333333334, limit}},
    {"a sum, a product, a sum",
     "NUM -7 ADD NUM 2 MUL NUM 5 ADD",
     {500000004, 500000005, 500000007, 500000008, -499999993, -499999994, 7, limit, -limit + 6}},
    {"a run through a negative factor",
     "NUM 4 ADD NUM -3 MUL NUM 1 SUB",
     {333333329, 333333330, -333333337, -333333338, 0, -4, limit - 4, -limit}},
    // -166666667 gets through the run, whose product alone is past the range.
    {"a run that gets through where its one product would not",
     "NUM 3 MUL NUM 2 ADD NUM 2 MUL",
     {-166666667, -166666668, 166666666, 166666667, 333333333}},
    {"a run that no operand gets through", "NUM 1000 MUL NUM 500 ADD NUM 999999999 MUL", {0, 1, -1, limit}},
    {"a run whose factor grows past the range",
     "NUM 100000 MUL NUM 100000 MUL NUM 3 ADD",
     {0, 1, -1, 10, limit}},
    {"a run whose result is read twice",
     "NUM 3 ADD DUP NUM 4 ADD MUL",
     {limit - 3, limit - 4, limit - 7, 31619, 31620, -31622, 0}},
    {"runs beside a third register",
     "DUP NUM 3 ADD NUM 5 MUL SWP NUM 2 ADD DIV",
     {199999997, 199999996, 199999998, limit - 2, limit - 3, -2, -3, -limit, 0}},
    {"products of two registers at the range's edges",
     "DUP NUM 1 ADD MUL",
     {31622, 31621, 31623, -31622, -31623, -31624, 44720, -44721}},
    // 65536 * 65537 = 2^32 + 65536: its low 32 bits lie in the range.
    {"products whose low bits wrap into the range",
     "DUP NUM 1 ADD MUL",
     {65536, -65537, 65535, 92681, -92682, 2, limit}},
    {"products of two registers far outside",
     "DUP NUM 3 SUB MUL",
     {limit, -limit, 46341, -46341, 100000, 2147483647 / 65536}},
    {"quotients near integers", "NUM 7 DIV", {6, 7, 8, -6, -7, -8, 999999999, -999999999, limit, -limit}},
    // A quotient by a constant is a product by its reciprocal (roads.cpp).
    {"quotients by a constant at multiples near the range's ends",
     "NUM 3 DIV",
     {999999999, 999999998, 999999997, 1000000000, -999999999, -999999998, -1000000000, 2, 3, -3}},
    {"quotients by a power of two", "NUM 1024 DIV", {1023, 1024, 1025, -1023, -1024, -1025, limit, -limit}},
    {"quotients by a large constant", "NUM 999999999 DIV", {999999998, 999999999, -999999999, limit, -limit}},
    {"remainders by a constant near the range's ends",
     "NUM 9 MOD",
     {999999999, 999999998, 1000000000, -999999999, -1000000000, 8, 9, -9}},
    {"quotients of two registers near integers",
     "DUP NUM 3 ADD DIV",
     {-2, -4, 999999997, -999999997, 3, -3, -1, -5, 0, 1}},
    // Every dividend of a vector within 2^24 in magnitude: its quotient is
    // one of floats (roads.cpp); (x * x - 1) / x lies 1 / x short of x, the
    // least gap there is, and x = 4096 puts the dividend at 2^24 - 1.
    {"quotients of floats just short of whole numbers",
     "DUP DUP MUL NUM -1 ADD SWP DIV",
     {4096, -4096, 4095, -4095, 2, 3, 1000, -2047}},
    {"remainders of floats just short of whole numbers",
     "DUP DUP MUL NUM -1 ADD SWP MOD",
     {4096, -4096, 4095, -4095, 2, 3, 1000, -2047}},
    {"quotients just short of whole numbers past 2^24",
     "DUP DUP MUL NUM -1 ADD SWP DIV",
     {4097, -4097, 31622, -31622, 10000, 4096}},
    {"a dividend at 2^24 - 1 over a register",
     "NUM 16777215 SWP DIV",
     {1, -1, 2, 3, -3, 5592405, 5592406, 8388608, 16777215, -16777215, 16777216, limit, 0}},
    {"a dividend at 2^24 over a register",
     "NUM 16777216 SWP MOD",
     {1, 3, -3, 5592405, 16777215, 16777217, 0}},
    {"-1e9 / -1 is in the range", "DUP NUM 999999999 ADD DIV", {-limit, limit, -limit + 1}},
    {"a constant over a register", "NUM 999999999 SWP DIV", {1, -1, 2, 3, 333333333, limit, -limit, 0}},
    {"zero divisors", "DUP NUM -5 ADD DIV", {5, 4, 6, -5, 0}},
    {"remainders", "NUM 7 MOD", {6, 7, 8, -6, -7, -8, limit, -limit}},
    {"remainders of two registers", "DUP NUM 3 ADD MOD", {-3, -2, -4, limit - 3, -limit, 0}},
    {"a constant modulo a register", "NUM 10 SWP MOD", {0, 1, -1, 3, -3, 11, limit}},
    {"NUM operands outside the range push nothing", "NUM 1000000001 ADD", {1, 0}},
    {"NUM operands outside the range, then a command", "NUM -1000000001 NUM 2 MUL", {1, 7}},
    {"a fold that fails every run", "NUM 2 NUM 0 DIV ADD", {1, 0, -1}},
    {"a fold that fails before an underflow", "NUM 1000000000 NUM 1 ADD POP POP POP", {3}},
    {"a dead step that can fail still decides", "DUP NUM 1000000000 ADD POP", {0, 1, -1, limit}},
    {"a dead division by a register still decides", "DUP NUM 0 SWP DIV POP", {0, 1, -1}},
    {"a dead division by a constant goes", "DUP NUM 3 DIV POP", {0, 1, -1, limit}},
    // One register twice (compiler.cpp): a constant, x * 2, or a check
    // where x is 0 (0 % x, taken without a division).
    {"x - x after a step that can fail", "NUM 7 ADD DUP SUB NUM 3 ADD", {limit - 7, limit - 6, -limit, 0}},
    {"x + -x", "DUP INV ADD", {0, limit, -limit}},
    {"x + x in a run by constants",
     "DUP ADD NUM 1 ADD",
     {499999999, 500000000, 500000001, -500000000, -500000001, 0}},
    {"x / x", "DUP DIV NUM 5 MUL", {0, 1, -1, limit, -limit}},
    {"x % x of a sum", "DUP NUM 2 ADD DUP MOD ADD", {-2, -3, -1, 0, limit - 2, limit - 1, -limit}},
    {"a failing step before a depth error", "DUP DUP ADD", {limit, 1, -limit}},
    {"a failing step before an underflow", "DUP MUL ADD", {31623, 2}},
    {"no step: the input", "", {0, limit, -limit}},
    {"no step: the input negated", "INV", {0, 5, limit, -limit}},
    {"no step: a constant", "POP NUM 42", {0, 5}},
    {"no step: a depth error", "NUM 1", {0}},
    {"the answer negated", "NUM 3 MUL INV", {1, -2, 333333333, 333333334}},
    {"the answer a constant after steps that can fail", "DUP ADD POP NUM 5", {1, limit}},
};

}  // namespace lane_edges
