#include "platform/process.hpp"
#include "velmo-helper/helper.hpp"

int main(int argc, char** argv) {
  // A caller may hand over SIGCHLD or SIGPIPE ignored; the tool runs and the report rely on both.
  platform::DefaultChildAndPipeSignals();
  velmo_helper::parseParam(argc, argv);
  velmo_helper::ConfigureInterface();
  return 0;
}
