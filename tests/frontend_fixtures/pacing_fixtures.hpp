// The session-pacing table shared with the page's tests: the core's answer to whether a batch of
// child orders fits before the session's safety buffer, for the inputs the page judges too.
#pragma once

#include <string>

namespace pacing_fixtures {

// The whole table, exactly as committed in tests/fixtures/session_pacing.json: its JSON text,
// indented by two, with a final newline.
std::string text();

}  // namespace pacing_fixtures
