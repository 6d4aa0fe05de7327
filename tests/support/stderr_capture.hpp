#pragma once
// Standard error of this process, held while code under test logs to it in-process.

#include <cstdio>
#include <string>
#include <vector>

namespace test_support {

// Holds standard error at descriptor level, where the line logger writes, until Take().
class StderrCapture {
 public:
  StderrCapture();
  ~StderrCapture();
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  // The messages logged meanwhile, one per line, without their time stamps.
  std::vector<std::string> Take();

 private:
  void restore();

  std::FILE* file_;
  int saved_ = -1;
};

}  // namespace test_support
