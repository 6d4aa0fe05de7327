#include "velmo-helper/helper.hpp"

#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/fd_write.hpp"
#include "platform/flags.hpp"
#include "platform/process.hpp"

namespace velmo_helper {
namespace {

std::optional<platform::FlagSet> flagSet;
const std::string* iface = nullptr;
const std::string* addr = nullptr;
const std::string* netmask = nullptr;
const std::string* mtu = nullptr;

}  // namespace

void parseParam(int argc, char** argv) {
  flagSet.emplace(argc > 0 ? argv[0] : "");
  iface = &flagSet->String("f", "网卡名", "-f utun0");
  addr = &flagSet->String("a", "IP地址", "-a 10.0.0.1");
  netmask = &flagSet->String("m", "子网掩码", "-m 255.255.0");
  mtu = &flagSet->String("t", "MTU", "-t 1472");
  flagSet->ParseOrExit(argc, argv);
}

void ConfigureInterface() {
  auto address = platform::RunTool({"ipconfig", "set", *iface, "MANUAL", *addr, *netmask});
  if (!address.succeeded) {
    return;
  }
  // One write in the normal case; the rest follows only after a short write, so nothing is cut. A
  // failed write is not reported: there is nobody left to tell.
  platform::WriteFully(STDOUT_FILENO, address.output + "\n");
  platform::RunTool({"ifconfig", *iface, "mtu", *mtu});
}

}  // namespace velmo_helper
