// The signal fixtures shared with the page's tests: signals as the service sends them, signed by
// the test signer, some genuine and some tampered, each with the text the page rebuilds from it
// and what the page and the core must answer.
#pragma once

#include "base/records.hpp"

namespace signal_fixtures {

// The whole fixture document, exactly as committed in tests/fixtures/signals.json.
records::OrderedJson document();

}  // namespace signal_fixtures
