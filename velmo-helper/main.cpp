/*
 * Parses first, because ConfigureInterface() dereferences the setting pointers that parseParam()
 * fills in.
 */
#include "velmo-helper/helper.hpp"

int main(int argc, char** argv) {
  velmo_helper::parseParam(argc, argv);
  velmo_helper::ConfigureInterface();
  return 0;
}
