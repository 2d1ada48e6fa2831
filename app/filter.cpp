#include "filter.hpp"

#include "driver.hpp"
#include "pipeline.hpp"

namespace stackrun {

report drive(source in, sink out, const options& opt) {
  if (opt.threads > 1) return drive_threads(in, out, opt);
  return drive_from(in, out, opt, {});
}

}  // namespace stackrun
