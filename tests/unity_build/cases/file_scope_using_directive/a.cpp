/*
 * Converts one minute to 60 seconds, with the directive letting chrono names go unqualified.
 */
#include <chrono>

using namespace std::chrono;

long first() { return duration_cast<seconds>(minutes(1)).count(); }
