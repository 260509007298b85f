// first() expands to ((5) * (5)) and returns 25; the inner parentheses keep an expression argument
// whole.
#define LIMIT 5
#define SQUARE(x) ((x) * (x))

int first() { return SQUARE(LIMIT); }

#undef SQUARE
