/*
 * helper(double) is the overload visible here, so 2 converts to 2.0 before first() adds 3.
 */
#include "a.hpp"
#include "b.hpp"

double second() { return helper(2) + first(); }
