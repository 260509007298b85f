/*
 * first() returns 2 when VRL_FAST is defined and 1 otherwise; STEP must stay defined until after
 * it.
 */
#ifdef VRL_FAST
#define STEP 2
#define FAST_ONLY 1
#undef FAST_ONLY
#else
#define STEP 1
#endif

int first() { return STEP; }

#undef STEP
