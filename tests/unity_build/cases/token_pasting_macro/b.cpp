// The int 2 converts to long, since the overload declared here takes long.
int first_helper(long n);

int second() { return first_helper(2); }
