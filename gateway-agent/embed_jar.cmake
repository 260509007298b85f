# Writes the jar's bytes as a C++ array behind managed_gateway::agent_archive().
#   cmake -DINPUT=x.jar -DOUTPUT=agent_archive_data.cpp -P embed_jar.cmake
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" digits)
math(EXPR size "${digits} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x..,){24})" "\\1\n" bytes "${bytes}")
file(WRITE "${OUTPUT}.new" "// Generated from the gateway agent's jar; do not edit.
#include \"managed_gateway/agent_archive.hpp\"

namespace managed_gateway {

namespace {
constexpr std::uint8_t ARCHIVE[${size}] = {
${bytes}
};
}  // namespace

std::span<const std::uint8_t> agent_archive() { return ARCHIVE; }

}  // namespace managed_gateway
")
file(COPY_FILE "${OUTPUT}.new" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.new")
