// Exposes first() alone, so includers do not see the helper(int) that a.cpp calls.
int first();
