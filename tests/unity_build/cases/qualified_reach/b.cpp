/*
 * 250L matches desk::limit(long) exactly, and second() must qualify the name because it sits
 * outside desk.
 */
namespace desk {
int limit(long shares);
}  // namespace desk

int second() { return desk::limit(250L) + std::numeric_limits<int>::digits + ::limit(1); }
