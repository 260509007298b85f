// A long argument matches this exactly, where an int overload would need a narrowing conversion.
long helper(long x);
