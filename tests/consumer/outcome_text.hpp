// An outcome as a short word: r<value>, u, v, d or i. Only the public
// header: the consumer check writes outcomes with it on both sides.
#pragma once

#include <stackrun/stackrun.hpp>

#include <string>

inline std::string outcome_text(const stackrun::outcome& o) {
  switch (o.kind) {
    case stackrun::kind::result: {
      std::string t = "r";
      t.append(std::to_string(o.value));
      return t;
    }
    case stackrun::kind::underflow:
      return "u";
    case stackrun::kind::value_error:
      return "v";
    case stackrun::kind::depth_error:
      return "d";
    case stackrun::kind::input_error:
      return "i";
  }
  return "?";
}
