/*
 * first(7) returns "7"; label is static, so another unit may define its own label(int).
 */
#include <string>

static std::string label(int n) { return std::to_string(n); }

std::string first(int n) { return label(n); }
