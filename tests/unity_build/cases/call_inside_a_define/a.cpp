/*
 * first() returns 2 through a helper with internal linkage, so another unit may define its own
 * helper(int).
 */
namespace {

int helper(int x) { return x + 1; }

}  // namespace

int first() { return helper(1); }
