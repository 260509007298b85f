// The session-pacing table shared with the page's tests: the core's answer to whether a batch of
// child orders fits before the session's safety buffer, for the inputs the page judges too.
#pragma once

#include "base/records.hpp"

namespace pacing_fixtures {

// The whole table, exactly as committed in tests/fixtures/session_pacing.json.
records::OrderedJson document();

}  // namespace pacing_fixtures
