// Soak benchmark: runs a farlo with one TCP and one UDP endpoint on loopback under mixed load for
// a bounded time, and reports farlo's descriptors, resident memory and every error seen, at a
// fixed interval and in a summary. It starts farlo itself and the backends it forwards to.
//
// The load: TCP clients that connect, send a payload (1 KiB to 1 MiB), end their side and read the
// echo to its end, some of them resetting mid-stream, some of them talking to a backend that
// resets mid-stream; long-lived TCP streams exchanging a message a second; UDP clients sending a
// datagram every 50 ms and each moving to a new source port from time to time, so that farlo keeps
// creating client entries and must drop the idle ones. Every byte that comes back is checked.
//
// After the load it waits (--settle) until farlo has dropped its idle UDP entries and holds the
// sockets it held when idle only, then stops it with SIGTERM. Exit status 0 when nothing went wrong.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <asio.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// The completion token that hands back the error with the results was experimental up to 1.22,
// and the experimental one is gone from 1.33.
#if ASIO_VERSION >= 102300
#include <asio/as_tuple.hpp>
#else
#include <asio/experimental/as_tuple.hpp>
#endif

#include "support/process_census.hpp"

extern char** environ;

namespace {

using asio::ip::tcp;
using asio::ip::udp;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;
#if ASIO_VERSION >= 102300
// With this token a co_await yields a tuple that starts with the error code instead of throwing,
// which is why the coroutines below unpack their results and test the error themselves.
constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);
#else
constexpr auto nothrow = asio::experimental::as_tuple(asio::use_awaitable);
#endif

struct Options {
  std::string farlo;
  double minutes = 10;
  int interval = 10;
  int tcpClients = 32;
  int streams = 16;
  int udpClients = 128;
  int settle = 100;
};

// Help goes to standard output with status 0, a wrong command line to standard error with another
// status. It does not return, so ParseOptions needs no code after a call.
[[noreturn]] void Usage(const char* program, int status) {
  std::fprintf(status == 0 ? stdout : stderr,
               "usage: %s --farlo PATH [--minutes M] [--interval SECONDS] [--tcp-clients N] [--streams N]\n"
               "          [--udp-clients N] [--settle SECONDS]\n"
               "  --minutes      how long the load runs (default 10; fractions allowed)\n"
               "  --interval     seconds between two report lines (default 10)\n"
               "  --tcp-clients  TCP clients opening one connection after the other (default 32)\n"
               "  --streams      long-lived TCP streams (default 16)\n"
               "  --udp-clients  UDP clients (default 128)\n"
               "  --settle       longest wait after the load for farlo to drop its idle UDP entries,\n"
               "                 which it keeps 90 s (default 100; 0 skips the wait)\n",
               program);
  std::exit(status);
}

// Takes both "--name value" and "--name=value"; the first form consumes a second argument. When an
// option is repeated, the last value stands. An unknown name, a missing value or a value that is
// no number ends in Usage.
Options ParseOptions(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    std::string name = argv[i];
    std::string value;
    if (name == "-h" || name == "--help") Usage(argv[0], 0);
    if (auto equals = name.find('='); equals != std::string::npos) {
      // The split is at the first "=", so "--farlo=/a=b" gives the path "/a=b". The value has to
      // be copied before resize cuts it off the name.
      value = name.substr(equals + 1);
      name.resize(equals);
    } else if (i + 1 < argc) {
      value = argv[++i];
    } else {
      Usage(argv[0], 2);
    }
    try {
      if (name == "--farlo") {
        options.farlo = value;
      } else if (name == "--minutes") {
        options.minutes = std::stod(value);
      } else if (name == "--interval") {
        options.interval = std::stoi(value);
      } else if (name == "--tcp-clients") {
        options.tcpClients = std::stoi(value);
      } else if (name == "--streams") {
        options.streams = std::stoi(value);
      } else if (name == "--udp-clients") {
        options.udpClients = std::stoi(value);
      } else if (name == "--settle") {
        options.settle = std::stoi(value);
      } else {
        Usage(argv[0], 2);
      }
    } catch (const std::exception&) {
      // std::stod and std::stoi throw for text that does not start with a number and for values
      // out of range; both cases end here.
      Usage(argv[0], 2);
    }
  }
  // A client count of 0 is allowed and switches that kind of load off. An interval of 0 is not:
  // the time of the next report would never move forward.
  if (options.farlo.empty() || options.minutes <= 0 || options.interval <= 0 || options.tcpClients < 0 ||
      options.streams < 0 || options.udpClients < 0 || options.settle < 0) {
    Usage(argv[0], 2);
  }
  return options;
}

// What the load has done so far; every client task adds to it.
struct Counters {
  // Counts connections whose round is over, resets and failed checks included. A failed connect is
  // not among them, since TcpClient starts its next round before reaching this count.
  std::atomic<std::uint64_t> tcpConnections{0};
  std::atomic<std::uint64_t> tcpBytes{0};  // sent and echoed
  std::atomic<std::uint64_t> tcpClientResets{0};
  std::atomic<std::uint64_t> tcpBackendResets{0};
  std::atomic<std::uint64_t> tcpErrors{0};
  std::atomic<std::uint64_t> streamExchanges{0};
  std::atomic<std::uint64_t> streamErrors{0};
  std::atomic<std::uint64_t> udpSockets{0};
  std::atomic<std::uint64_t> udpSent{0};
  std::atomic<std::uint64_t> udpAnswered{0};
  std::atomic<std::uint64_t> udpLost{0};  // no answer within 2 s
  std::atomic<std::uint64_t> udpLate{0};  // an answer that came after its time was up
  std::atomic<std::uint64_t> udpErrors{0};
};

Counters counters;
// Set once by main when the load is over. The clients look at it between rounds, so an exchange
// already begun runs to its end or its deadline.
std::atomic<bool> stopping{false};
volatile std::sig_atomic_t interrupted = 0;  // SIGINT or SIGTERM to the soak ends the load early
// Raised by StartClient before a task is spawned and lowered when the task completes; main waits
// for it to reach 0 before it stops the load.
std::atomic<int> clientTasks{0};
// Guards firstErrors while the load threads add to it. The summary reads the list without the
// lock, after those threads have been joined.
std::mutex errorsLock;
std::vector<std::string> firstErrors;

// Each error is counted, but only the first 20 texts are kept, so a fault that repeats for hours
// neither fills memory nor floods the summary.
void NoteError(std::atomic<std::uint64_t>& counter, const std::string& what) {
  ++counter;
  std::lock_guard lock(errorsLock);
  if (firstErrors.size() < 20) firstErrors.push_back(what);
}

// Bytes only the given seed produces, so an echo can be told from anything else.
std::string Pattern(std::uint64_t seed, std::size_t length) {
  std::string bytes(length, '\0');
  // The shifts below would keep a state of 0 at 0 for good, and the + 1 keeps seed 0 from starting
  // there. Multiplying by an odd number maps different seeds to different states. For seed 0 the
  // state starts at 1, becomes 0x40822041 after the three shifts, and the first byte is 0x41.
  std::uint64_t state = seed * 0x9E3779B97F4A7C15u + 1;
  for (char& byte : bytes) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    byte = static_cast<char>(state & 0xFF);
  }
  return bytes;
}

// A linger time of zero makes close drop unsent data and send a reset instead of an orderly end.
// Errors are ignored because the socket is given up either way.
void ResetOnClose(tcp::socket& socket) {
  std::error_code ignored;
  socket.set_option(tcp::socket::linger(true, 0), ignored);
  socket.close(ignored);
}

// Suspends only the calling coroutine; the thread goes on serving the others, which a plain
// sleep_for would hold up.
asio::awaitable<void> Sleep(Clock::duration duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(nothrow);
}

// The TCP backend: echoes every connection. A connection whose first byte is 'B' is reset once
// 16 KiB have gone back.
asio::awaitable<void> EchoSession(tcp::socket socket) {
  std::vector<char> buffer(65536);
  std::size_t echoed = 0;
  bool resetsMidStream = false;
  for (;;) {
    auto [readError, n] = co_await socket.async_read_some(asio::buffer(buffer), nothrow);
    // The client has ended its side, and whatever was read before has already been written back,
    // because the loop writes before it reads again. Ending the sending side now lets the client
    // see the end of a complete echo.
    if (readError == asio::error::eof) {
      std::error_code ignored;
      socket.shutdown(tcp::socket::shutdown_send, ignored);
      co_return;
    }
    if (readError) co_return;
    // Only the first read can find echoed at 0, since a successful read is followed by a write of
    // at least one byte. A 'B' at the start of a later chunk therefore means nothing.
    if (echoed == 0 && buffer[0] == 'B') resetsMidStream = true;
    auto [writeError, written] = co_await asio::async_write(socket, asio::buffer(buffer.data(), n), nothrow);
    if (writeError) co_return;
    echoed += written;
    // TcpClient gives a connection marked 'B' at least 64 KiB, so a reset after 16 KiB falls
    // inside the transfer. The limit is tested after a whole chunk, so up to one buffer more may
    // have gone back.
    if (resetsMidStream && echoed >= 16384) {
      ResetOnClose(socket);
      co_return;
    }
  }
}

// Each connection gets a detached coroutine that owns its socket, so a slow one does not hold up
// the accepts. The acceptor is held by reference and must outlive this loop.
asio::awaitable<void> TcpEcho(tcp::acceptor& acceptor) {
  for (;;) {
    auto [error, socket] = co_await acceptor.async_accept(nothrow);
    if (error) {
      if (!acceptor.is_open()) co_return;
      co_await Sleep(10ms);  // out of descriptors, most likely: let some go
      continue;
    }
    asio::co_spawn(acceptor.get_executor(), EchoSession(std::move(socket)), asio::detached);
  }
}

// One buffer and one sender address serve all clients. That works because the answer is awaited
// before the next receive overwrites them.
asio::awaitable<void> UdpEcho(udp::socket& socket) {
  std::vector<char> buffer(65536);
  udp::endpoint from;
  for (;;) {
    auto [error, n] = co_await socket.async_receive_from(asio::buffer(buffer), from, nothrow);
    if (error) {
      if (!socket.is_open()) co_return;
      continue;
    }
    // A failed send is not reported here; the client that waits for the answer counts it as lost.
    co_await socket.async_send_to(asio::buffer(buffer.data(), n), from, nothrow);
  }
}

// Result of ReadEcho: matched is the number of leading bytes that agreed. After a mismatch, end
// stays empty; otherwise it holds what ended the reading, which is eof for an orderly end.
struct EchoCheck {
  std::size_t matched = 0;
  bool mismatch = false;
  std::error_code end;
};

asio::awaitable<void> WriteAll(tcp::socket& socket, const std::string& data, bool endAfter) {
  // A failed write is not returned: ReadEcho, working on the same socket, sees the broken
  // connection and tells how far the echo came. With endAfter, the shutdown is what makes the
  // backend finish its echo and end the stream.
  auto [error, written] = co_await asio::async_write(socket, asio::buffer(data), nothrow);
  if (!error && endAfter) {
    std::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
  }
}

// Reads until the stream ends, checking every byte against `expected`.
asio::awaitable<EchoCheck> ReadEcho(tcp::socket& socket, const std::string& expected) {
  EchoCheck check;
  std::vector<char> buffer(65536);
  for (;;) {
    auto [error, n] = co_await socket.async_read_some(asio::buffer(buffer), nothrow);
    if (error) {
      check.end = error;
      co_return check;
    }
    // The length test comes first and keeps memcmp inside `expected`. With 1000 bytes expected and
    // 900 matched, a read of 200 is a mismatch without any comparison, so surplus bytes are errors
    // too.
    if (check.matched + n > expected.size() || std::memcmp(buffer.data(), expected.data() + check.matched, n) != 0) {
      check.mismatch = true;
      co_return check;
    }
    check.matched += n;
  }
}

// One connection after the other, with a pause of 50 to 250 ms between two.
asio::awaitable<void> TcpClient(int id, tcp::endpoint farlo) {
  auto executor = co_await asio::this_coro::executor;
  // Seeded by the client's number alone, so a client draws the same series of kinds, sizes and
  // pauses in each run, while different clients draw different ones.
  std::mt19937_64 random(static_cast<std::uint64_t>(id) * 7919 + 17);
  for (std::uint64_t round = 0; !stopping; ++round) {
    // The client's number sits above bit 40 and the round below it, so no two connections of a run
    // share a seed before a client reaches 2^40 rounds. Error texts name a connection by this
    // value.
    const std::uint64_t seed = (static_cast<std::uint64_t>(id) << 40) | round;
    const auto kind = random() % 20;  // 0: the client resets, 1: the backend resets, else plain
    // Sizes start as 1024 to 17407 bytes. A connection the backend is to reset, and about a
    // quarter of the others, get 65536 to 262143 instead. One in 50 of either sort becomes 1 MiB,
    // which overrides both.
    std::size_t size = 1024 + random() % (16 * 1024);
    if (kind == 1 || random() % 4 == 0) size = 64 * 1024 + random() % (192 * 1024);
    if (random() % 50 == 0) size = 1024 * 1024;
    std::string payload = Pattern(seed, size);
    // EchoSession reads this byte as its instruction. Plain payloads need the 'N' because the
    // generated pattern may itself start with 'B', which would bring a reset nobody planned.
    payload[0] = kind == 1 ? 'B' : 'N';

    tcp::socket socket(executor);
    auto [connectError] = co_await socket.async_connect(farlo, nothrow);
    if (connectError) {
      NoteError(counters.tcpErrors, "tcp connect: " + connectError.message());
      co_await Sleep(1s);
      continue;
    }
    if (kind == 0) {
      // Half the payload, then a reset while farlo still relays the echo.
      payload.resize(std::min<std::size_t>(size, 32 * 1024));
      // The payload was cut to 32 KiB at most: one of 200 KiB shrinks to 32, one of 5 KiB goes
      // whole. No end of stream is sent, so the connection is still open for sending when the
      // reset comes.
      co_await WriteAll(socket, payload, false);
      co_await Sleep(std::chrono::milliseconds(random() % 20));
      ResetOnClose(socket);
      ++counters.tcpClientResets;
    } else {
      asio::steady_timer deadline(executor, 30s);
      // Writing and reading must run side by side: if 1 MiB were written before anything was read,
      // the echo could fill the buffers and both directions would stall. Whichever side of the ||
      // finishes first cancels the other; index 0 means the echo ended, index 1 that the 30 s ran
      // out.
      auto outcome = co_await ((WriteAll(socket, payload, true) && ReadEcho(socket, payload)) ||
                               deadline.async_wait(nothrow));
      if (outcome.index() == 1) {
        NoteError(counters.tcpErrors, "tcp connection " + std::to_string(seed) + ": no end after 30 s");
      } else {
        const EchoCheck& check = std::get<0>(outcome);
        if (check.mismatch) {
          NoteError(counters.tcpErrors, "tcp connection " + std::to_string(seed) + ": wrong bytes after " +
                                            std::to_string(check.matched));
        } else if (kind == 1) {
          // A reset may discard echoed bytes still under way, so how many arrive is not fixed. The
          // bytes that did arrive have been compared, and their number is not judged.
          ++counters.tcpBackendResets;
        } else if (check.matched != payload.size() || check.end != asio::error::eof) {
          // A plain connection passes only if the whole payload came back and the stream then
          // ended in order; a complete echo followed by a reset is an error as well.
          NoteError(counters.tcpErrors, "tcp connection " + std::to_string(seed) + ": ended after " +
                                            std::to_string(check.matched) + " of " + std::to_string(payload.size()) +
                                            " bytes: " + check.end.message());
        }
        // Both directions count: a 100 KiB payload echoed whole adds 200 KiB. Connections reset by
        // the client or stopped by the deadline add nothing.
        counters.tcpBytes += payload.size() + check.matched;
      }
    }
    ++counters.tcpConnections;
    co_await Sleep(std::chrono::milliseconds(50 + random() % 200));
  }
}

// A connection that stays, with one 1 KiB message each way a second.
asio::awaitable<void> Stream(int id, tcp::endpoint farlo) {
  auto executor = co_await asio::this_coro::executor;
  std::vector<char> buffer(1024);
  // A break in the inner loop destroys the socket, which closes it, and this loop then connects
  // anew with the round back at 0. A stream that fails is so counted once per failure and the load
  // keeps its size.
  while (!stopping) {
    tcp::socket socket(executor);
    auto [connectError] = co_await socket.async_connect(farlo, nothrow);
    if (connectError) {
      NoteError(counters.streamErrors, "stream connect: " + connectError.message());
      co_await Sleep(1s);
      continue;
    }
    for (std::uint64_t round = 0; !stopping; ++round) {
      std::string message = Pattern((static_cast<std::uint64_t>(id) << 32) | round, buffer.size());
      // A 'B' opening the first message would have EchoSession reset the stream after 16 messages,
      // when 16 times 1024 bytes have gone back.
      message[0] = 'N';
      // A message this small fits in the socket buffers, so it can be written whole before reading.
      auto [writeError, written] = co_await asio::async_write(socket, asio::buffer(message), nothrow);
      if (writeError) {
        NoteError(counters.streamErrors, "stream " + std::to_string(id) + ": " + writeError.message());
        break;
      }
      asio::steady_timer deadline(executor, 10s);
      // The read completes only when all 1024 bytes are there, however farlo splits them, or on an
      // error.
      auto outcome = co_await (asio::async_read(socket, asio::buffer(buffer), nothrow) || deadline.async_wait(nothrow));
      if (outcome.index() == 1) {
        NoteError(counters.streamErrors, "stream " + std::to_string(id) + ": no answer within 10 s");
        // The cancelled read may have taken part of the answer, so the position in the stream is
        // no longer known and a fresh connection is needed.
        break;
      }
      const auto [readError, read] = std::get<0>(outcome);
      if (readError || std::memcmp(buffer.data(), message.data(), buffer.size()) != 0) {
        NoteError(counters.streamErrors,
                  "stream " + std::to_string(id) + ": " + (readError ? readError.message() : "wrong bytes"));
        break;
      }
      ++counters.streamExchanges;
      co_await Sleep(1s);
    }
  }
}

// A datagram every 50 ms; a new source port every 10 to 60 s.
asio::awaitable<void> UdpClient(int id, udp::endpoint farlo) {
  auto executor = co_await asio::this_coro::executor;
  std::mt19937_64 random(static_cast<std::uint64_t>(id) * 104729 + 5);
  std::vector<char> buffer(65536);
  std::uint64_t sequence = 0;
  while (!stopping) {
    // Port 0 lets the system choose the source port. To farlo a new source port is a new client,
    // and the entry of the old one is left to go idle.
    udp::socket socket(executor, udp::endpoint(asio::ip::address_v4::loopback(), 0));
    ++counters.udpSockets;
    const auto moveOn = Clock::now() + std::chrono::seconds(10 + random() % 51);
    while (!stopping && Clock::now() < moveOn) {
      // The number goes on rising across changes of socket, so a client does not use one twice and
      // a smaller number in an answer means an older datagram.
      ++sequence;
      // One datagram in 20 has 1400 to 8199 bytes, the others 16 to 1399. The minimum of 16 leaves
      // room for the 12 bytes of client number and sequence written over the start.
      std::string message = Pattern((static_cast<std::uint64_t>(id) << 40) | sequence,
                                    random() % 20 == 0 ? 1400 + random() % 6800 : 16 + random() % 1384);
      // Both numbers are copied in the machine's own byte order, which is enough because the same
      // process reads them back. They tell whose datagram an answer belongs to and which one it
      // answers.
      std::memcpy(message.data(), &id, sizeof id);
      std::memcpy(message.data() + sizeof id, &sequence, sizeof sequence);
      auto [sendError, sent] = co_await socket.async_send_to(asio::buffer(message), farlo, nothrow);
      if (sendError) {
        NoteError(counters.udpErrors, "udp send: " + sendError.message());
        break;
      }
      ++counters.udpSent;
      // One deadline covers the whole wait for this datagram. It is set outside the loop so that
      // late answers to earlier ones cannot prolong the wait.
      asio::steady_timer deadline(executor, 2s);
      for (;;) {
        auto outcome = co_await (socket.async_receive(asio::buffer(buffer), nothrow) || deadline.async_wait(nothrow));
        if (outcome.index() == 1) {
          // The answer may still turn up while a later datagram is waited for. It then counts in
          // udpLate as well, and this count is not taken back.
          ++counters.udpLost;
          break;
        }
        const auto [receiveError, n] = std::get<0>(outcome);
        if (receiveError) {
          NoteError(counters.udpErrors, "udp receive: " + receiveError.message());
          break;
        }
        // No client has the number -1, so a datagram too short to hold both numbers fails the
        // ownership test below and is reported as coming from client -1.
        int from = -1;
        std::uint64_t answered = 0;
        if (n >= sizeof from + sizeof answered) {
          std::memcpy(&from, buffer.data(), sizeof from);
          std::memcpy(&answered, buffer.data() + sizeof from, sizeof answered);
        }
        // An answer with another client's number means that datagrams were delivered to the wrong
        // source port. This is tested before the sequence, which has a meaning only within one
        // client.
        if (from != id) {
          NoteError(counters.udpErrors, "udp client " + std::to_string(id) + " got a datagram of client " +
                                            std::to_string(from));
          break;
        }
        // While 8 is waited for, an answer to 7 is one whose 2 s had passed: it is counted and the
        // wait for 8 goes on. A number above the current one drops to the comparison and fails
        // there.
        if (answered < sequence) {
          ++counters.udpLate;
          continue;
        }
        if (n != message.size() || std::memcmp(buffer.data(), message.data(), n) != 0) {
          NoteError(counters.udpErrors, "udp client " + std::to_string(id) + ": wrong answer");
        } else {
          ++counters.udpAnswered;
        }
        break;
      }
      co_await Sleep(50ms);
    }
  }
}

// The task is counted before it is spawned, so main cannot see 0 while one has yet to start. The
// completion handler also runs when a task throws, for instance because a UDP socket could not be
// opened, and the count still comes down.
template <typename Task>
void StartClient(asio::io_context& context, Task task) {
  ++clientTasks;
  asio::co_spawn(context, std::move(task), [](std::exception_ptr error) {
    if (error) {
      try {
        std::rethrow_exception(error);
      } catch (const std::exception& x) {
        // An exception that ends a task is counted with the TCP errors whichever kind of client it
        // came from; the text tells it apart.
        NoteError(counters.tcpErrors, std::string("load task ended by ") + x.what());
      }
    }
    // Lowered last, so that once the count is 0 the errors of the ended tasks are recorded.
    --clientTasks;
  });
}

// farlo's open descriptors by kind, its resident memory and its threads; total is -1 once it is gone.
struct Sample {
  int total = -1;
  int sockets = 0;
  int pipes = 0;
  long rssKiB = 0;
  int threads = 0;
};

// Returns the default sample, with total at -1, when no census can be taken; callers read that as
// farlo being gone. Negative memory or thread figures are raised to 0, so they do not spoil the
// report.
Sample Measure(pid_t pid) {
  Sample sample;
  const std::optional<test_support::DescriptorCensus> census = test_support::TakeDescriptorCensus(pid);
  if (!census) return sample;
  sample.total = census->Total();
  sample.sockets = census->sockets;
  sample.pipes = census->pipes;
  sample.rssKiB = std::max(0L, test_support::ResidentKiB(pid));
  sample.threads = std::max(0, test_support::ThreadCount(pid));
  return sample;
}

// Reads the whole file anew at each call. A file that cannot be opened gives no lines, which is
// what the wait for the start-up needs if the log is not there yet.
std::vector<std::string> ReadLines(const std::string& path) {
  std::ifstream file(path);
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(file, line)) lines.push_back(line);
  return lines;
}

// Binds a socket to port 0, asks which port the system chose and closes the socket again so that
// farlo can bind that port itself. The type matters, since TCP and UDP ports are separate.
std::uint16_t FreePort(int type) {
  const int fd = socket(AF_INET, type, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    std::perror("soak: free port");
    std::exit(1);
  }
  close(fd);
  return ntohs(address.sin_port);
}

// The first value has to replace both bounds: with lowest starting at 0, a series of 40, 52 and 47
// would otherwise report 0 as its minimum instead of 40.
struct Extremes {
  int lowest = 0;
  int highest = 0;
  void Add(int value, bool first) {
    lowest = first ? value : std::min(lowest, value);
    highest = first ? value : std::max(highest, value);
  }
};

}  // namespace

// Runs the soak in phases: start the backends, start farlo and wait for its endpoints, take an
// idle sample, run the load with reports, let the clients finish, wait for the idle socket count
// to return, stop farlo, print the summary and judge. The idle sample must precede the load,
// because the settling phase compares against it.
int main(int argc, char** argv) {
  const Options options = ParseOptions(argc, argv);
  // A write to a connection the other side has reset must come back as an error to be counted, not
  // end the soak.
  signal(SIGPIPE, SIG_IGN);
  struct sigaction onStop {};
  // The handler does no more than set a flag, as little else is allowed in a signal handler. The
  // loops below look at it at least about every 100 ms.
  onStop.sa_handler = [](int) { interrupted = 1; };
  sigaction(SIGINT, &onStop, nullptr);
  sigaction(SIGTERM, &onStop, nullptr);
  rlimit limit{};
  // This process holds the sockets of the clients and of the backends at once, so it needs many
  // descriptors. farlo, spawned later, inherits the raised limit.
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }

  // Backends, on a loop of their own so that the load cannot starve them.
  asio::io_context backends(1);
  tcp::acceptor tcpBackend(backends, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  udp::socket udpBackend(backends, udp::endpoint(asio::ip::address_v4::loopback(), 0));
  // 4 MiB each way lets bursts from many clients wait for the single echo loop instead of being
  // dropped, which would show up as loss although farlo had relayed them.
  udpBackend.set_option(asio::socket_base::receive_buffer_size(4 << 20));
  udpBackend.set_option(asio::socket_base::send_buffer_size(4 << 20));
  // Both loops are spawned before the thread calls run, which would return at once if the context
  // had no work.
  asio::co_spawn(backends, TcpEcho(tcpBackend), asio::detached);
  asio::co_spawn(backends, UdpEcho(udpBackend), asio::detached);
  // farlo must not inherit the backends' sockets.
  fcntl(tcpBackend.native_handle(), F_SETFD, FD_CLOEXEC);
  fcntl(udpBackend.native_handle(), F_SETFD, FD_CLOEXEC);
  std::thread backendThread([&] { backends.run(); });

  const char* temporary = std::getenv("TMPDIR");
  std::string directoryPattern = std::string(temporary != nullptr && *temporary != '\0' ? temporary : "/tmp") +
                                 "/farlo-soak-XXXXXX";
  // mkdtemp writes the final name over the six X in place, so it needs the string's own buffer.
  // The pointer stays in use until the end of main, and directoryPattern must not change after
  // this.
  char* directory = directoryPattern.data();
  if (mkdtemp(directory) == nullptr) {
    std::perror("soak: mkdtemp");
    return 1;
  }
  const std::string configPath = std::string(directory) + "/farlo.json";
  const std::string logPath = std::string(directory) + "/farlo.log";
  const std::uint16_t tcpPort = FreePort(SOCK_STREAM);
  const std::uint16_t udpPort = FreePort(SOCK_DGRAM);
  // The stream is a temporary, destroyed at the end of this statement, so the file is flushed and
  // closed before farlo is started to read it.
  std::ofstream(configPath) << R"({"clientId":1,"endpoints":[)"
                            << R"({"type":"tcp","localIp":"127.0.0.1","localPort":)" << tcpPort
                            << R"(,"endpointIp":"127.0.0.1","endpointPort":)" << tcpBackend.local_endpoint().port()
                            << "},"
                            << R"({"type":"udp","localIp":"127.0.0.1","localPort":)" << udpPort
                            << R"(,"endpointIp":"127.0.0.1","endpointPort":)" << udpBackend.local_endpoint().port()
                            << "}]}";

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  // farlo's standard error becomes the log that the soak reads, both to learn that the endpoints
  // are open and to find unexpected lines later.
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::string program = options.farlo;
  std::string configFlag = "-config";
  std::string configArgument = configPath;
  std::vector<char*> farloArgv = {program.data(), configFlag.data(), configArgument.data(), nullptr};
  // A process group of its own keeps a Ctrl-C at the terminal from reaching farlo: the soak stops it.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // The group set below takes effect only with this flag. Group 0 means a new group named after
  // the child's own process id.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);
  pid_t farlo = -1;
  // posix_spawn returns the error number itself rather than setting errno.
  if (int error = posix_spawn(&farlo, options.farlo.c_str(), &actions, &attributes, farloArgv.data(), environ)) {
    std::fprintf(stderr, "soak: cannot start %s: %s\n", options.farlo.c_str(), std::strerror(error));
    return 1;
  }
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);

  const auto readyBy = Clock::now() + 10s;
  // Start-up counts as done when two lines of the log contain " Endpoint: ", one for each endpoint
  // in the configuration. A change to that text in farlo would make the soak give up after 10 s.
  auto endpointLines = [&] {
    const auto lines = ReadLines(logPath);
    return std::count_if(lines.begin(), lines.end(),
                         [](const std::string& line) { return line.find(" Endpoint: ") != std::string::npos; });
  };
  while (endpointLines() < 2) {
    if (Clock::now() > readyBy || waitpid(farlo, nullptr, WNOHANG) == farlo) {
      std::fprintf(stderr, "soak: farlo did not open its endpoints; its log:\n");
      for (const auto& line : ReadLines(logPath)) std::fprintf(stderr, "  %s\n", line.c_str());
      return 1;
    }
    std::this_thread::sleep_for(10ms);
  }
  // Lines up to here belong to the start-up; later ones are reported as new and listed in the
  // summary.
  const std::size_t startLines = ReadLines(logPath).size();
  const Sample idle = Measure(farlo);

  std::printf("soak: %s, %.1f min of load, a report every %d s, %u CPUs\n", options.farlo.c_str(), options.minutes,
              options.interval, std::thread::hardware_concurrency());
  std::printf("soak: %d TCP clients (a new connection every 50-250 ms), %d long-lived TCP streams, %d UDP clients "
              "(a datagram every 50 ms, a new port every 10-60 s)\n",
              options.tcpClients, options.streams, options.udpClients);
  std::printf("soak: farlo forwards 127.0.0.1:%u (tcp) and 127.0.0.1:%u (udp) to the backends\n", tcpPort, udpPort);
  std::printf("soak: farlo idle: %d descriptors (%d sockets), %.1f MiB resident, %d threads\n", idle.total,
              idle.sockets, static_cast<double>(idle.rssKiB) / 1024, idle.threads);
  // The column widths here are repeated in the format of `report`, and a change to one needs the
  // same change to the other.
  std::printf("%7s %6s %7s %5s %8s | %9s %9s %6s | %8s %6s | %9s %5s %5s %6s | %s\n", "time", "fds", "sockets",
              "pipes", "rss MiB", "tcp conns", "tcp MiB", "errors", "exchange", "errors", "udp sent", "lost", "late",
              "errors", "new log lines");
  std::fflush(stdout);

  asio::io_context load;
  const tcp::endpoint farloTcp(asio::ip::address_v4::loopback(), tcpPort);
  const udp::endpoint farloUdp(asio::ip::address_v4::loopback(), udpPort);
  for (int i = 0; i < options.tcpClients; ++i) StartClient(load, TcpClient(i, farloTcp));
  for (int i = 0; i < options.streams; ++i) StartClient(load, Stream(i, farloTcp));
  for (int i = 0; i < options.udpClients; ++i) StartClient(load, UdpClient(i, farloUdp));
  std::vector<std::thread> loadThreads;
  // Four threads run the one context, so a client may resume on a different thread after each
  // wait. This is why the counters are atomic and the error list has a lock.
  for (int i = 0; i < 4; ++i) loadThreads.emplace_back([&] { load.run(); });

  const auto begin = Clock::now();
  // Going through a duration of double seconds keeps fractions: 0.5 minutes gives 30 s.
  const auto loadEnds = begin + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options.minutes * 60));
  std::size_t logLinesSeen = startLines;
  std::vector<std::string> unexpectedLog;
  Extremes fds;
  Extremes rss;
  Sample last = idle;
  bool sampled = false;
  bool farloGone = false;  // ended before the soak stopped it
  int status = 0;
  bool exited = false;
  // Reaps farlo at most once. After that its process id is no longer ours to wait for, so the flag
  // answers instead, and `status` keeps the exit status for the summary.
  auto ended = [&] {
    if (!exited && waitpid(farlo, &status, WNOHANG) == farlo) exited = true;
    return exited;
  };
  auto report = [&](Clock::time_point now) {
    const Sample sample = Measure(farlo);
    // Asked after the measurement, so a sample during which farlo ended is thrown away instead of
    // being printed as if it were a good one.
    if (ended() || sample.total < 0) {
      farloGone = true;
      return;
    }
    // The range is that of the load alone; reports made while settling would pull the minimum
    // down.
    if (!stopping) {
      fds.Add(sample.total, !sampled);
      rss.Add(static_cast<int>(sample.rssKiB), !sampled);
      sampled = true;
    }
    last = sample;
    const auto lines = ReadLines(logPath);
    // The min keeps the unsigned subtraction from wrapping: with 12 lines seen, 15 give 3 fresh
    // ones and 10 give 0. All are counted, but only the first 10 texts are kept.
    const std::size_t fresh = lines.size() - std::min(lines.size(), logLinesSeen);
    for (std::size_t i = logLinesSeen; i < lines.size(); ++i) {
      if (unexpectedLog.size() < 10) unexpectedLog.push_back(lines[i]);
    }
    logLinesSeen = std::max(logLinesSeen, lines.size());
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - begin).count();
    std::printf("%6llds %6d %7d %5d %8.1f | %9" PRIu64 " %9.0f %6" PRIu64 " | %8" PRIu64 " %6" PRIu64 " | %9" PRIu64
                " %5" PRIu64 " %5" PRIu64 " %6" PRIu64 " | %zu\n",
                static_cast<long long>(seconds), sample.total, sample.sockets, sample.pipes,
                static_cast<double>(sample.rssKiB) / 1024, counters.tcpConnections.load(),
                static_cast<double>(counters.tcpBytes.load()) / (1 << 20), counters.tcpErrors.load(),
                counters.streamExchanges.load(), counters.streamErrors.load(), counters.udpSent.load(),
                counters.udpLost.load(), counters.udpLate.load(), counters.udpErrors.load(), fresh);
    std::fflush(stdout);
  };

  auto nextReport = begin + std::chrono::seconds(options.interval);
  while (!farloGone && !interrupted && Clock::now() < loadEnds) {
    // Sleeps to the next report or the end of the load, whichever is nearer, but at most 100 ms,
    // so an interrupt is noticed soon. A time already past gives a negative duration, for which
    // sleep_for returns at once.
    std::this_thread::sleep_for(std::min<Clock::duration>(100ms, std::min(nextReport, loadEnds) - Clock::now()));
    if (Clock::now() >= nextReport) {
      report(Clock::now());
      // Advances from the planned time rather than from now, so slow reports do not shift the
      // later ones.
      nextReport += std::chrono::seconds(options.interval);
    }
  }
  // The last report made during the load, or the idle sample if the load ended before the first
  // one was due.
  const Sample underLoad = last;
  const auto loadEnded = Clock::now();

  // The clients finish what they are doing and end.
  stopping = true;
  // The longest deadline a client sets is the 30 s of a TCP connection, so 60 s leaves time for
  // the rounds in progress to finish.
  const auto drainBy = Clock::now() + 60s;
  while (clientTasks > 0 && Clock::now() < drainBy) std::this_thread::sleep_for(10ms);
  const int unfinished = clientTasks.load();
  // Makes run return even if tasks are left, so the joins below end. The number left was taken
  // before, as cut-off tasks do not complete any more.
  load.stop();
  for (auto& thread : loadThreads) thread.join();
  std::printf("soak: load stopped%s\n", unfinished > 0 ? (", " + std::to_string(unfinished) + " tasks left").c_str() : "");

  // Idle UDP entries go after 90 s; then only the two listeners are left.
  bool settled = options.settle == 0;
  const auto settleBy = Clock::now() + std::chrono::seconds(options.settle);
  while (!farloGone && !interrupted && !settled && Clock::now() < settleBy) {
    std::this_thread::sleep_for(100ms);
    const Sample sample = Measure(farlo);
    if (ended() || sample.total < 0) {
      farloGone = true;
      break;
    }
    // Sockets are compared, not all descriptors. The load is over by now, so farlo is back to its
    // idle count once it has let go of the sockets it opened for clients.
    settled = sample.sockets == idle.sockets;
    // Settling forces a report even when none is due, so the table ends with the state that was
    // waited for.
    if (Clock::now() >= nextReport || settled) {
      report(Clock::now());
      nextReport += std::chrono::seconds(options.interval);
    }
  }
  const Sample settledSample = Measure(farlo);

  const auto signalled = Clock::now();
  // Once farlo has been reaped the system may give its process id to another process, so no signal
  // is sent after it ended on its own.
  if (!farloGone) kill(farlo, SIGTERM);
  while (!ended() && Clock::now() - signalled < 5s) std::this_thread::sleep_for(1ms);
  const auto stopMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - signalled).count();
  // `exited` stays false after this kill, and the summary and the verdict use that to tell a
  // forced end from an orderly one. The blocking wait is sound because SIGKILL cannot be caught or
  // ignored.
  if (!exited) {
    kill(farlo, SIGKILL);
    waitpid(farlo, &status, 0);
  }
  tcpBackend.close();
  udpBackend.close();
  // Open echo sessions would keep run going, so the context is stopped before the thread is
  // joined.
  backends.stop();
  backendThread.join();

  const double loadSeconds = std::chrono::duration<double>(loadEnded - begin).count();
  const std::uint64_t udpSent = counters.udpSent.load();
  // With no UDP clients nothing is sent, and the test avoids dividing by 0. For 20 lost of 1000
  // sent this gives 2, which is above the limit of 1 used for the verdict.
  const double lossPercent = udpSent == 0 ? 0 : 100.0 * static_cast<double>(counters.udpLost.load()) / static_cast<double>(udpSent);
  // Planned resets, lost datagrams and late answers are left out: the first are part of the load,
  // loss has its own limit, and late answers are only reported.
  const std::uint64_t errors = counters.tcpErrors + counters.streamErrors + counters.udpErrors;
  std::printf("\nsummary (%u CPUs, %.0f s of load):\n", std::thread::hardware_concurrency(), loadSeconds);
  std::printf("  tcp:     %" PRIu64 " connections (%.0f/s), %.0f MiB relayed, %" PRIu64 " reset by the client, %" PRIu64
              " by the backend, %" PRIu64 " errors\n",
              counters.tcpConnections.load(), static_cast<double>(counters.tcpConnections.load()) / loadSeconds,
              static_cast<double>(counters.tcpBytes.load()) / (1 << 20), counters.tcpClientResets.load(),
              counters.tcpBackendResets.load(), counters.tcpErrors.load());
  std::printf("  streams: %" PRIu64 " exchanges, %" PRIu64 " errors\n", counters.streamExchanges.load(),
              counters.streamErrors.load());
  std::printf("  udp:     %" PRIu64 " datagrams (%.0f/s) from %" PRIu64 " source ports, %" PRIu64
              " answered, %" PRIu64 " lost (%.3f%%), %" PRIu64 " late, %" PRIu64 " errors\n",
              udpSent, static_cast<double>(udpSent) / loadSeconds, counters.udpSockets.load(),
              counters.udpAnswered.load(), counters.udpLost.load(), lossPercent, counters.udpLate.load(),
              counters.udpErrors.load());
  std::printf("  farlo descriptors: %d idle, %d to %d under load, %d (%d sockets) at the end of the load, %d (%d sockets) "
              "after settling\n",
              idle.total, fds.lowest, fds.highest, underLoad.total, underLoad.sockets, settledSample.total,
              settledSample.sockets);
  std::printf("  farlo resident memory: %.1f MiB idle, %.1f to %.1f MiB under load, %.1f MiB at the last sample\n",
              static_cast<double>(idle.rssKiB) / 1024, static_cast<double>(rss.lowest) / 1024,
              static_cast<double>(rss.highest) / 1024, static_cast<double>(last.rssKiB) / 1024);
  // The lines are shown for the reader and do not count against the result.
  std::printf("  farlo log: %zu lines beyond the start-up\n", logLinesSeen - startLines);
  for (const auto& line : unexpectedLog) std::printf("    %s\n", line.c_str());
  const char* how = farloGone ? "farlo ended on its own during the run" : "farlo stop";
  if (exited && WIFEXITED(status)) {
    std::printf("  %s: exit status %d", how, WEXITSTATUS(status));
    if (!farloGone) std::printf(", %lld ms after SIGTERM", static_cast<long long>(stopMs));
    std::printf("\n");
  } else if (exited) {
    std::printf("  %s: ended by signal %d\n", how, WTERMSIG(status));
  } else {
    std::printf("  farlo stop: still running 5 s after SIGTERM; killed\n");
  }
  for (const auto& error : firstErrors) std::printf("  error: %s\n", error.c_str());

  // Each test adds its own reason, so one run can name several; an empty list is a pass.
  std::vector<std::string> failures;
  if (interrupted) failures.push_back("interrupted");
  if (farloGone) failures.push_back("farlo ended during the run");
  if (errors > 0) failures.push_back(std::to_string(errors) + " errors");
  // Datagrams may be dropped under load even on loopback, so some loss is accepted; exactly 1%
  // still passes.
  if (lossPercent > 1) failures.push_back("more than 1% of the datagrams lost");
  if (unfinished > 0) failures.push_back("load tasks did not finish");
  // Counts only if the wait was asked for and ran its full time. After an interrupt or the end of
  // farlo it was cut short and proves nothing about its sockets.
  if (options.settle > 0 && !settled && !interrupted && !farloGone) failures.push_back("farlo kept client sockets after the load");
  // Covers a forced kill, an end by signal and an exit status other than 0. An end before the
  // SIGTERM already has its own reason above.
  if (!farloGone && (!exited || !WIFEXITED(status) || WEXITSTATUS(status) != 0)) failures.push_back("farlo did not stop cleanly");
  if (failures.empty()) {
    std::printf("result: PASS\n");
  } else {
    std::string text;
    for (const auto& failure : failures) text += (text.empty() ? "" : "; ") + failure;
    std::printf("result: FAIL (%s); farlo's log is in %s\n", text.c_str(), logPath.c_str());
  }
  if (failures.empty()) {
    // The directory goes only after a pass. After a failure the configuration and the log stay,
    // and the line printed above names the log.
    std::filesystem::remove_all(directory);
    return 0;
  }
  return 1;
}
