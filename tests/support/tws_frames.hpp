// Frames of the TWS API at server version 176 written out by hand, byte for byte, from its
// published layouts, for the tests that check what a client sends; never produced by our encoder.
#pragma once

#include <string>

namespace test_support::tws_frames {

// "API", then the length-prefixed version range the client offers.
inline const std::string GREETING("API\0\0\0\0\x09v100..176", 17);
// reqCurrentTime, version 1.
inline const std::string CURRENT_TIME_REQUEST("\0\0\0\x05" "49\0" "1\0", 9);

}  // namespace test_support::tws_frames
