// The helper this declares is first_helper, a name the file never writes out.
#define DECLARE_HELPER(name) \
  static int name##_helper() { return 1; }

DECLARE_HELPER(first)

#undef DECLARE_HELPER

int first() { return first_helper(); }
