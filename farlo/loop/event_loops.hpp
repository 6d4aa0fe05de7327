#pragma once
// One event loop per CPU available to the process, each run by a thread of its own that stays on
// that CPU where the system allows it. A socket belongs to one loop for its whole life; work for
// it is posted there.

#include <cstddef>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include <asio/io_context.hpp>

namespace farlo {

class EventLoops {
 public:
  explicit EventLoops(std::size_t count);
  ~EventLoops();  // stops the loops and joins their threads
  EventLoops(const EventLoops&) = delete;
  EventLoops& operator=(const EventLoops&) = delete;

  std::size_t Size() const { return contexts_.size(); }
  asio::io_context& At(std::size_t i) { return *contexts_[i % contexts_.size()]; }
  // Index of the next loop in turn, for spreading clients; safe from any thread.
  std::size_t NextIndex();

  // Runs every loop on a thread of its own until Stop.
  void Start();
  void Stop();

 private:
  std::vector<std::unique_ptr<asio::io_context>> contexts_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards_;
  std::vector<std::thread> threads_;
  std::atomic<std::size_t> next_{0};
};

}  // namespace farlo
