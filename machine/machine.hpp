// The machine's inside, all of it: the rules and the code (code.hpp), the
// compiler (compiler.hpp), the runner (runner.hpp) and the number scanner
// (scan.hpp). Not installed: the public API is <stackrun/stackrun.hpp>, and
// everything here may change freely. The driver and the fuzzers use it.
#pragma once

#include "code.hpp"
#include "compiler.hpp"
#include "runner.hpp"
#include "scan.hpp"
