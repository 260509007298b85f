/*
 * Passes the command line to startup::run and returns 0 when it comes back.
 */
#include "lib/startup.hpp"

int main(int argc, char** argv) {
  startup::run(argc, argv);
  return 0;
}
