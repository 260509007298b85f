// Writes the shared signal fixtures: `vrl-make-signal-fixtures tests/fixtures/signals.json`.
// Run it by hand after changing a case; the fixture test fails until the file is rewritten.
#include <fstream>
#include <iostream>

#include "signal_fixtures.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: vrl-make-signal-fixtures <output file>\n";
    return 2;
  }
  std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
  out << signal_fixtures::text();
  return out ? 0 : 1;
}
