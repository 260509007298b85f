namespace desk {
namespace {
int fail(int code) { return code + 1; }
}  // namespace
int second() { return fail(2L); }
}  // namespace desk
