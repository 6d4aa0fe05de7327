// farlo: forwards every configured TCP and UDP endpoint to its first hop until SIGINT or SIGTERM.

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <new>
#include <optional>
#include <system_error>
#include <vector>

#include "farlo/core/config.hpp"
#include "farlo/core/endpoint.hpp"
#include "farlo/loop/event_loops.hpp"
#include "platform/flags.hpp"
#include "platform/line_logger.hpp"
#include "platform/net_error.hpp"
#include "platform/system.hpp"

namespace {

farlo::ClientConfig conf;

void parseConfig(int argc, char** argv) {
  platform::FlagSet flags(argc > 0 ? argv[0] : "farlo");
  const auto& configFilePath = flags.String("config", "./config/farlo.json", "config file");
  flags.ParseOrExit(argc, argv);
  conf = farlo::ParseClientConfig(configFilePath);
}

sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

// Until the stop signals are held, one ends the process at once, which is all a stop has to do
// while nothing listens: reading the configuration may block (a pipe, a hung file system). Once
// they are held it never runs, as sigwait takes them first; it is still needed then, to replace a
// disposition of "ignore" inherited from the parent (a shell's background job ignores SIGINT): a
// signal that is both blocked and ignored may be discarded when it is sent, as macOS does, instead
// of waiting for sigwait, as Linux has it.
void stopSignalArrived(int) { _exit(0); }

void catchStopSignals() {
  struct sigaction action {};
  action.sa_handler = stopSignalArrived;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

// Keeps the stop signals for sigwait; the threads started after this inherit the mask.
void holdStopSignals(const sigset_t& stopSignals) { pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr); }

[[noreturn]] void handleStopSignals(const sigset_t& stopSignals) {
  for (;;) {
    int received = 0;
    if (sigwait(&stopSignals, &received) == 0) break;
  }
  farlo::CloseProxies();
  // Open connections are neither drained nor waited for; ending here also spares the loops'
  // threads from static destructors running under them.
  _exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  // The stop signals are caught from before the first line, so that whoever waits for that line
  // may send them, and taken by the start-up thread alone once the loops run.
  catchStopSignals();
  platform::Log("Starting...");
  platform::IgnoreBrokenPipe();
  platform::RaiseOpenFileLimit();

  const sigset_t stopSignals = StopSignals();
  // The loops serve until the process ends, never stopped by unwinding: a start that runs out of
  // memory while endpoints open ends without waiting for them.
  std::optional<farlo::EventLoops> loops;
  try {
    parseConfig(argc, argv);

    // Every header is built before anything listens, so a path that cannot be encoded stops the
    // start before any endpoint is open.
    std::vector<farlo::PreparedEndpoint> prepared;
    for (const auto& endpoint : conf.Endpoints) {
      if (auto ready = farlo::PrepareEndpoint(endpoint, conf.ClientID)) prepared.push_back(std::move(*ready));
    }

    holdStopSignals(stopSignals);
    loops.emplace(platform::AvailableCpuCount());
    loops->Start();
    for (auto& endpoint : prepared) farlo::RunEndpoint(*loops, std::move(endpoint));
    handleStopSignals(stopSignals);
  } catch (const std::bad_alloc&) {
    // A configuration too large for the memory there is, or endpoints too many for it, ends the
    // start like an endpoint that cannot be opened; what the failed start built is freed by now.
    farlo::ExitWithError("cannot allocate memory");
  } catch (const std::system_error& error) {
    // A loop's thread that cannot be made, its stack being memory as well; what throws this at
    // start-up reports a system error number.
    farlo::ExitWithError(platform::ErrnoText(error.code().value()));
  }
}
