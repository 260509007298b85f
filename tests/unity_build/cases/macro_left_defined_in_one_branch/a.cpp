#ifdef VRL_FAST
#define STEP 2
#else
#define STEP 1
#endif

int first() { return STEP; }

// Ends only the first branch's STEP: a build without VRL_FAST keeps it for the files after.
#ifdef VRL_FAST
#undef STEP
#endif
