#pragma once
// The interface configurator: a manual IPv4 address and netmask through `ipconfig`, then the MTU
// through `ifconfig`.

namespace velmo_helper {

// Binds the four settings to their flags on the process-wide flag set and parses argv[1..]. Returns
// only when parsing succeeded; a help request ends the process with status 0, a failure with 2.
void parseParam(int argc, char** argv);

// Runs the address command, passes its output on and, if it succeeded, runs the MTU command.
void ConfigureInterface();

}  // namespace velmo_helper
