namespace desk {
namespace {
int fail(long code) { return static_cast<int>(code); }
}  // namespace
int first(long code) { return fail(code); }
}  // namespace desk
