// Writes the run data shared with the page, from the repository's root: `vrl-make-shared-fixtures .`
// (tests/fixtures/session_pacing.json, frontend/src/domain/intents/nothing_sent.json and
// frontend/src/i18n/receipt_texts.json).
// Run it by hand after changing a row or a core text; the fixture test fails until the files are
// rewritten.
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "pacing_fixtures.hpp"
#include "pre_order_texts.hpp"
#include "receipt_texts.hpp"

namespace {

bool write(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: vrl-make-shared-fixtures <repository root>\n";
    return 2;
  }
  const std::filesystem::path root(argv[1]);
  const bool pacing = write(root / "tests/fixtures/session_pacing.json", pacing_fixtures::text());
  const bool texts = write(root / "frontend/src/domain/intents/nothing_sent.json", pre_order_texts::text());
  const bool receipts = write(root / "frontend/src/i18n/receipt_texts.json", receipt_texts::text());
  return pacing && texts && receipts ? 0 : 1;
}
