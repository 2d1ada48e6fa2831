// The filter: its input answered on the road of one thread, or on the
// parallel road when more threads are asked for.
#pragma once

#include "io.hpp"
#include "report.hpp"

namespace stackrun {

report drive(source in, sink out, const options& opt = {});

}  // namespace stackrun
