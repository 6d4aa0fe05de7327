#pragma once
// Linux only: a relay direction moves its bytes socket -> pipe -> socket with splice(2), so they
// never pass through user space. A direction takes a pipe from its thread's pool when it has
// bytes to move and gives it back once the pipe is empty again. The pool serves only the
// directions alive on its thread: when the last one goes, its pipes are closed, so a process
// without clients holds no descriptors for them.

#include <cstddef>

#include "farlo/tcp/copy_result.hpp"

namespace farlo {

class SpliceCopy {
 public:
  SpliceCopy();
  SpliceCopy(const SpliceCopy&) = delete;
  SpliceCopy& operator=(const SpliceCopy&) = delete;
  ~SpliceCopy();

  // What one Fill may take: the pipe's size, or the default size before a pipe is held.
  std::size_t Capacity() const;

  // Moves what the socket `from` has into the pipe (EAGAIN while nothing is waiting). Only
  // called when nothing is held.
  CopyResult Fill(int from);
  // Moves what the pipe holds on to the socket `to` until the pipe is empty (EAGAIN while `to`
  // has no room).
  CopyResult Drain(int to);
  bool Holding() const { return held_ > 0; }
  // An empty pipe goes back to the pool; one still holding bytes is closed, which drops them.
  void Release();

  // Whether a failed Fill says this kernel or socket cannot splice, so the direction must copy
  // through a buffer instead.
  static bool Unsupported(const CopyResult& filled);

 private:
  int readEnd_ = -1;
  int writeEnd_ = -1;
  std::size_t size_ = 0;
  std::size_t held_ = 0;
};

}  // namespace farlo
