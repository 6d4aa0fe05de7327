/*
 * Points descriptor 2 at an unnamed temporary file and later reads that file back as log lines.
 * The constructor starts the redirection. Take() and the destructor both end it through restore(),
 * which does nothing once saved_ is -1.
 */
#include "support/stderr_capture.hpp"

#include <sys/types.h>
#include <unistd.h>

#include <stdexcept>

namespace test_support {

StderrCapture::StderrCapture() : file_(std::tmpfile()) {
  if (file_ == nullptr) throw std::runtime_error("no temporary file for standard error");
  std::fflush(stderr);
  saved_ = dup(STDERR_FILENO);
  dup2(fileno(file_), STDERR_FILENO);
}

StderrCapture::~StderrCapture() {
  restore();
  std::fclose(file_);
}

std::vector<std::string> StderrCapture::Take() {
  restore();
  std::string text;
  char chunk[4096];
  for (off_t at = 0;;) {
    // Reads at an explicit offset, because the redirected writes have moved the offset that both
    // descriptors share.
    const ssize_t n = pread(fileno(file_), chunk, sizeof chunk, at);
    if (n <= 0) break;
    text.append(chunk, static_cast<std::size_t>(n));
    at += n;
  }
  std::vector<std::string> messages;
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    // "2024/01/02 03:04:05 ready" has its separators at these positions, so 20 characters go and
    // "ready" stays.
    const bool stamped = line.size() >= 20 && line[4] == '/' && line[7] == '/' && line[10] == ' ' &&
                         line[13] == ':' && line[16] == ':' && line[19] == ' ';
    messages.push_back(stamped ? line.substr(20) : line);
    start = end + 1;
  }
  return messages;
}

void StderrCapture::restore() {
  if (saved_ < 0) return;
  dup2(saved_, STDERR_FILENO);
  close(saved_);
  saved_ = -1;
}

}  // namespace test_support
