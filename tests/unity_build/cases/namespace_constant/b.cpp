/*
 * second(3) returns 6: the parameter hides a TIMEOUT_SECONDS constant from the enclosing desk
 * namespace.
 */
namespace desk::orders {
int second(int TIMEOUT_SECONDS) { return TIMEOUT_SECONDS * 2; }
}  // namespace desk::orders
