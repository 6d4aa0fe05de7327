#include "farlo/tcp/splice_copy.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace farlo {

namespace {

// What loopback delivers in one segment. A larger pipe lets one splice take a long run of
// segments before the loop passes any of them on: with 1 MiB, one stream moved about a third less
// than with this in some sittings (as much in others), and eight streams as much. Set rather
// than left to the default, which grows with the page size; a pipe the kernel will not resize
// keeps the default.
constexpr int kPipeSize = 1 << 16;
constexpr std::size_t kDefaultPipeSize = 65536;
// Pipes kept per thread for reuse; more than this many idle ones are closed.
constexpr std::size_t kPooledPipesPerThread = 16;
constexpr unsigned kSpliceFlags = SPLICE_F_MOVE | SPLICE_F_NONBLOCK;

struct Pipe {
  int readEnd;
  int writeEnd;
  std::size_t size;
};

void ClosePipe(const Pipe& pipe) {
  ::close(pipe.readEnd);
  ::close(pipe.writeEnd);
}

struct PipePool {
  std::vector<Pipe> pipes;
  std::size_t users = 0;  // SpliceCopy objects alive on this thread
  void CloseAll() {
    for (const auto& pipe : pipes) ClosePipe(pipe);
    pipes.clear();
  }
  ~PipePool() { CloseAll(); }
};

PipePool& ThreadPipes() {
  thread_local PipePool pool;
  return pool;
}

// 0, or the errno of a pipe that could not be opened.
int TakePipe(Pipe& pipe) {
  auto& pool = ThreadPipes().pipes;
  if (!pool.empty()) {
    pipe = pool.back();
    pool.pop_back();
    return 0;
  }
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return errno;
  ::fcntl(ends[1], F_SETPIPE_SZ, kPipeSize);
  int size = ::fcntl(ends[1], F_GETPIPE_SZ);
  pipe = Pipe{ends[0], ends[1], size > 0 ? static_cast<std::size_t>(size) : kDefaultPipeSize};
  return 0;
}

}  // namespace

SpliceCopy::SpliceCopy() { ++ThreadPipes().users; }

SpliceCopy::~SpliceCopy() {
  Release();
  // A loop torn down from another thread ends its relays there, on a pool they never counted in.
  auto& pool = ThreadPipes();
  if (pool.users > 0 && --pool.users == 0) pool.CloseAll();
}

std::size_t SpliceCopy::Capacity() const { return readEnd_ >= 0 ? size_ : kDefaultPipeSize; }

std::ptrdiff_t SpliceCopy::Fill(int from) {
  if (readEnd_ < 0) {
    Pipe pipe{};
    if (int error = TakePipe(pipe)) return -error;
    readEnd_ = pipe.readEnd;
    writeEnd_ = pipe.writeEnd;
    size_ = pipe.size;
  }
  for (;;) {
    auto n = ::splice(from, nullptr, writeEnd_, nullptr, size_, kSpliceFlags);
    if (n >= 0) {
      held_ = static_cast<std::size_t>(n);
      return n;
    }
    if (errno != EINTR) return -errno;
  }
}

int SpliceCopy::Drain(int to) {
  while (held_ > 0) {
    auto n = ::splice(readEnd_, nullptr, to, nullptr, held_, kSpliceFlags);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    held_ -= static_cast<std::size_t>(n);
  }
  return 0;
}

void SpliceCopy::Release() {
  if (readEnd_ < 0) return;
  Pipe pipe{readEnd_, writeEnd_, size_};
  auto& pool = ThreadPipes().pipes;
  if (held_ == 0 && pool.size() < kPooledPipesPerThread) {
    pool.push_back(pipe);
  } else {
    ClosePipe(pipe);
  }
  readEnd_ = writeEnd_ = -1;
  held_ = 0;
}

bool SpliceCopy::Unsupported(std::ptrdiff_t fillResult) {
  // Out of descriptors for a pipe counts too: the buffer needs none.
  return fillResult == -EINVAL || fillResult == -ENOSYS || fillResult == -EMFILE || fillResult == -ENFILE;
}

}  // namespace farlo
