// The signal fixtures shared with the page's tests: signals as the service sends them, signed by
// the test signer, some genuine and some tampered, each with the text the page rebuilds from it
// and what the page and the core must answer.
#pragma once

#include <string>

namespace signal_fixtures {

// The whole fixture document, exactly as committed in tests/fixtures/signals.json: its JSON text,
// indented by two, with a final newline.
std::string text();

}  // namespace signal_fixtures
