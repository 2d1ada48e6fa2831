#include "output.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace stackrun {

void open(output& out, sink dst, std::size_t block) {
  out.dst = dst;
  out.buf.assign(std::max(block, 2 * longest_line), '\0');
  out.used = 0;
  out.error = 0;
}

bool flush(output& out) {
  if (out.error == 0 && out.used > 0) out.error = out.dst.write(out.dst.ctx, out.buf.data(), out.used);
  out.used = 0;
  return out.error == 0;
}

namespace {

constexpr std::array<char, 200> digit_pairs = [] {
  std::array<char, 200> t{};
  for (std::size_t i = 0; i < 100; ++i) {
    t[2 * i] = static_cast<char>('0' + i / 10);
    t[2 * i + 1] = static_cast<char>('0' + i % 10);
  }
  return t;
}();

// The number of decimal digits of u <= 1e9.
// Branch-free: lengths vary from one value to the next.
std::size_t digit_count(std::uint32_t u) noexcept {
  std::size_t n = 1;
  for (std::uint32_t bound :
       {10u, 100u, 1000u, 10000u, 100000u, 1000000u, 10000000u, 100000000u, 1000000000u})
    n += u >= bound ? 1 : 0;
  return n;
}

// The two digits of u < 100.
const char* pair(std::uint32_t u) noexcept { return &digit_pairs[std::size_t{2} * u]; }

// Writes u < 10^8 as exactly eight digits: four independent pairs.
void eight_digits(char* p, std::uint32_t u) noexcept {
  const std::uint32_t high = u / 10000;
  const std::uint32_t low = u % 10000;
  std::memcpy(p, pair(high / 100), 2);
  std::memcpy(p + 2, pair(high % 100), 2);
  std::memcpy(p + 4, pair(low / 100), 2);
  std::memcpy(p + 6, pair(low % 100), 2);
}

}  // namespace

void put_value(output& out, value v) {
  make_room(out);
  char* at = out.buf.data() + out.used;
  const std::size_t sign = v < 0 ? 1 : 0;
  *at = '-';
  const auto u = v < 0 ? 0u - static_cast<std::uint32_t>(v) : static_cast<std::uint32_t>(v);
  // All ten digits with leading zeros, then the significant ones copied
  // with one fixed-size move; the buffer keeps room for it.
  char ten[24];
  std::memcpy(ten, pair(u / 100000000), 2);
  eight_digits(ten + 2, u % 100000000);
  const std::size_t n = digit_count(u);
  std::memcpy(at + sign, ten + 10 - n, 16 - 6);
  at[sign + n] = '\n';
  out.used += sign + n + 1;
}

void put_error(output& out) {
  make_room(out);
  std::memcpy(out.buf.data() + out.used, "ERROR\n", 6);
  out.used += 6;
}

void put_explained(output& out, outcome o) {
  std::string_view line;
  switch (o.kind) {
    case kind::result:
      return put_value(out, o.value);
    case kind::value_error:
      line = "ERROR value\n";
      break;
    case kind::underflow:
      line = "ERROR underflow\n";
      break;
    case kind::depth_error:
      line = "ERROR depth\n";
      break;
    case kind::input_error:
      line = "ERROR input\n";
      break;
  }
  make_room(out);
  std::memcpy(out.buf.data() + out.used, line.data(), line.size());
  out.used += line.size();
}

void put_blank(output& out) {
  make_room(out);
  out.buf[out.used++] = '\n';
}

}  // namespace stackrun
