#pragma once
// How tasks are started and how expected errors come back: as values, never as exceptions.

#include <exception>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

#include "platform/line_logger.hpp"

namespace farlo {

inline constexpr auto use_nothrow_awaitable = asio::experimental::as_tuple(asio::use_awaitable);

// Starts a task whose exception, which only a programming error or exhausted memory can raise,
// is logged rather than silently dropped.
template <typename ExecutorOrContext, typename F>
void Spawn(ExecutorOrContext&& where, F&& f) {
  asio::co_spawn(std::forward<ExecutorOrContext>(where), std::forward<F>(f), [](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      platform::Log(std::string("Task ended by an unexpected error: ") + x.what());
    }
  });
}

}  // namespace farlo
