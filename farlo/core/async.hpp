#pragma once
// How tasks are started and how expected errors come back: as values, never as exceptions.

#include <exception>
#include <new>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/version.hpp>
#if ASIO_VERSION >= 102300
#include <asio/as_tuple.hpp>
#else
#include <asio/experimental/as_tuple.hpp>
#endif

#include "platform/line_logger.hpp"

namespace farlo {

// Asio 1.23 moved as_tuple out of experimental, and 1.33 dropped the old name.
#if ASIO_VERSION >= 102300
inline constexpr auto use_nothrow_awaitable = asio::as_tuple(asio::use_awaitable);
#else
inline constexpr auto use_nothrow_awaitable = asio::experimental::as_tuple(asio::use_awaitable);
#endif

// Starts a task whose exception, which only a programming error or exhausted memory can raise,
// is logged rather than silently dropped. With memory exhausted the line itself may fail; it is
// dropped then, since an exception out of here would end the process.
template <typename ExecutorOrContext, typename F>
void Spawn(ExecutorOrContext&& where, F&& f) {
  asio::co_spawn(std::forward<ExecutorOrContext>(where), std::forward<F>(f), [](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      try {
        platform::Log(std::string("Task ended by an unexpected error: ") + x.what());
      } catch (const std::bad_alloc&) {
      }
    }
  });
}

}  // namespace farlo
