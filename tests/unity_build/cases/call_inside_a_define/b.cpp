#include "b.hpp"

// b writes helper only in a macro: in one unit the macro's call may bind to a's helper.
#define TWICE(x) (helper(x) * 2)

long second() { return TWICE(2L); }

#undef TWICE
