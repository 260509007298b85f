#include "a.hpp"

// Meant for this file alone, yet external: b's call helper(2) would bind to it in one unit.
int helper(int x) { return x * 3; }

int first() { return helper(1); }
