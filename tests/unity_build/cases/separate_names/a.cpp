#include <chrono>
#include <string>

// fail() in a comment and "fail" in a string do not count.
namespace desk {
namespace {
namespace fs = std::filesystem;
#define DOUBLE(x) ((x) * 2)
constexpr const char* GREETING = "fail";
struct Reader {
  int fail() const { return 1; }
};
int first_fail(int code) { return DOUBLE(code); }
#undef DOUBLE
}  // namespace

Reader::Reader() : value_{1}, other_(2) {}
Reader& Reader::operator=(Reader&& other) noexcept { return *this; }

int first(const Reader& reader) {
  using namespace std::chrono_literals;
  return first_fail(reader.fail()) + static_cast<int>((5s).count()) + GREETING[0];
}
}  // namespace desk
