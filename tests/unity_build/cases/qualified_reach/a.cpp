/*
 * Caps shares at 100, so 250 gives 100 and 40 stays 40; negative values pass through.
 */
namespace desk {
namespace {
int limit(int shares) { return shares > 100 ? 100 : shares; }
}  // namespace
int first(int shares) { return limit(shares); }
}  // namespace desk
