namespace desk {
constexpr int TIMEOUT_SECONDS = 5;
int first() { return TIMEOUT_SECONDS; }
}  // namespace desk
