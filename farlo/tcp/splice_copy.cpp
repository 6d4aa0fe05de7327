#include "farlo/tcp/splice_copy.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace farlo {

namespace {

// What loopback delivers in one segment. A larger pipe lets one splice take a long run of
// segments before the loop passes any of them on, which delays them. Set rather than left to the
// default, which grows with the page size; a pipe the kernel will not resize keeps the default.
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

// No error, or why a pipe could not be opened.
std::error_code TakePipe(Pipe& pipe) {
  auto& pool = ThreadPipes().pipes;
  if (!pool.empty()) {
    pipe = pool.back();
    pool.pop_back();
    return {};
  }
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return {errno, asio::system_category()};
  ::fcntl(ends[1], F_SETPIPE_SZ, kPipeSize);
  int size = ::fcntl(ends[1], F_GETPIPE_SZ);
  pipe = Pipe{ends[0], ends[1], size > 0 ? static_cast<std::size_t>(size) : kDefaultPipeSize};
  return {};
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

CopyResult SpliceCopy::Fill(int from) {
  if (readEnd_ < 0) {
    Pipe pipe{};
    if (std::error_code error = TakePipe(pipe)) return {0, error};
    readEnd_ = pipe.readEnd;
    writeEnd_ = pipe.writeEnd;
    size_ = pipe.size;
  }
  for (;;) {
    auto n = ::splice(from, nullptr, writeEnd_, nullptr, size_, kSpliceFlags);
    if (n >= 0) {
      held_ = static_cast<std::size_t>(n);
      return {held_, {}};
    }
    if (errno != EINTR) return CopyResult::Failed(errno);
  }
}

CopyResult SpliceCopy::Drain(int to) {
  std::size_t written = 0;
  while (held_ > 0) {
    auto n = ::splice(readEnd_, nullptr, to, nullptr, held_, kSpliceFlags);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {written, std::error_code(errno, asio::system_category())};
    }
    held_ -= static_cast<std::size_t>(n);
    written += static_cast<std::size_t>(n);
  }
  return {written, {}};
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

bool SpliceCopy::Unsupported(const CopyResult& filled) {
  if (filled.error.category() != asio::system_category()) return false;
  // Out of descriptors for a pipe counts too: the buffer needs none.
  switch (filled.error.value()) {
    case EINVAL:
    case ENOSYS:
    case EMFILE:
    case ENFILE:
      return true;
    default:
      return false;
  }
}

}  // namespace farlo
