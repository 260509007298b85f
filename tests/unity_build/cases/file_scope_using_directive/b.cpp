/*
 * Returns 1, the count in hours, with chrono names fully qualified so no directive is needed.
 */
#include <chrono>

long second() { return std::chrono::hours(1).count(); }
