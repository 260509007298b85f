// Returns a constant and reads no macro, so VRL_FAST does not change it.
int second() { return 2; }
