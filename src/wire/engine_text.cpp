/*
 * Replaces control bytes with spaces and tests for them through one shared predicate, so both
 * functions agree.
 */
#include "wire/engine_text.h"

#include <algorithm>

namespace zo::wire {

namespace {

bool replaced(char c) {
  // Where char is signed, bytes from 0x80 up would otherwise compare below 0x20.
  const auto u = static_cast<unsigned char>(c);
  return u < 0x20 || u == 0x7f;
}

}  // namespace

std::string engineText(std::string_view text) {
  std::string out(text);
  std::replace_if(out.begin(), out.end(), replaced, ' ');
  return out;
}

bool isEngineText(std::string_view text) { return std::none_of(text.begin(), text.end(), replaced); }

}  // namespace zo::wire
