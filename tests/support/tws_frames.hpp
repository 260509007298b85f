// Frames of the TWS API at server version 176 written out by hand, byte for byte, from its
// published layouts, for the tests that check what a client sends; never produced by our encoder.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace test_support::tws_frames {

// A message body written out field by field, each field ended by its NUL: the golden bytes of
// one message.
inline std::string golden(std::initializer_list<std::string_view> fields) {
  std::string out;
  for (const auto field : fields) {
    out += field;
    out.push_back('\0');
  }
  return out;
}

// "API", then the length-prefixed version range the client offers.
inline const std::string GREETING("API\0\0\0\0\x09v100..176", 17);
// reqCurrentTime, version 1.
inline const std::string CURRENT_TIME_REQUEST("\0\0\0\x05" "49\0" "1\0", 9);

}  // namespace test_support::tws_frames
