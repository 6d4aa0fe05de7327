#pragma once
// How a fuzz target reports a property that does not hold: one line naming it, then abort, so that
// libFuzzer stops and keeps the input that showed it.

#include <cstdio>
#include <cstdlib>
#include <string>

namespace fuzz {

[[noreturn]] inline void Fail(const std::string& what) {
  std::fprintf(stderr, "property does not hold: %s\n", what.c_str());
  std::fflush(stderr);
  std::abort();
}

}  // namespace fuzz
