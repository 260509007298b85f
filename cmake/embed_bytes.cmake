# Writes a file's bytes as a C++ array behind one function of the given header:
#   cmake -DINPUT=file -DOUTPUT=x.cpp -DHEADER=dir/x.hpp -DNAMESPACE=ns -DFUNCTION=name
#         -DWHAT="the gateway agent's jar" -P embed_bytes.cmake
# The function is declared in HEADER as std::span<const std::uint8_t> FUNCTION().
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" digits)
math(EXPR size "${digits} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x..,){24})" "\\1\n" bytes "${bytes}")
file(WRITE "${OUTPUT}.new" "// Generated from ${WHAT}; do not edit.
#include \"${HEADER}\"

namespace ${NAMESPACE} {

namespace {
constexpr std::uint8_t BYTES[${size}] = {
${bytes}
};
}  // namespace

std::span<const std::uint8_t> ${FUNCTION}() { return BYTES; }

}  // namespace ${NAMESPACE}
")
file(COPY_FILE "${OUTPUT}.new" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.new")
