/*
 * Keeps one session text in a file under the local data directory. The save, load and clear calls
 * each resolve the folder through directory() and return its error before touching the store; a
 * save checks the text even earlier, so a rejected session leaves the stored one alone. Nothing is
 * cached here.
 */
#include "lib/desktop_session.hpp"

#include "base/local_secrets.hpp"
#include "base/records.hpp"

namespace desktop_session {
namespace {

using records::Json;

// Only emptiness is tested: white space alone is a value, a number is not a string.
bool has_text(const Json& object, const char* key) {
  if (!object.is_object()) return false;
  const auto it = object.find(key);
  return it != object.end() && it->is_string() && !it->get_ref<const std::string&>().empty();
}

// The first has_text call also proves that the root is an object before find is used on it. For
// example, {"accessToken":"t","user":{"id":7}} fails because the id is a number.
bool names_token_and_user(const std::string& session) {
  const auto parsed = records::parse(session);
  if (!parsed || !has_text(*parsed, "accessToken")) return false;
  const auto user = parsed->find("user");
  return user != parsed->end() && has_text(*user, "id");
}

}  // namespace

std::expected<std::filesystem::path, std::string> directory(shell::Shell& shell) {
  auto data = shell.local_data_directory();
  // The shell's own reason is dropped here in favour of one fixed message.
  if (!data) return std::unexpected(std::string(CANNOT_RESOLVE_DIRECTORY));
  return *data / "local-credentials";
}

std::expected<void, std::string> save_desktop_session(shell::Shell& shell, const std::string& session) {
  if (!names_token_and_user(session)) return std::unexpected(std::string(INVALID_SESSION));
  auto dir = directory(shell);
  if (!dir) return std::unexpected(dir.error());
  return local_secrets::save(*dir, SESSION_FILE, session);
}

std::expected<std::optional<std::string>, std::string> load_desktop_session(shell::Shell& shell) {
  auto dir = directory(shell);
  if (!dir) return std::unexpected(dir.error());
  return local_secrets::load(*dir, SESSION_FILE);
}

std::expected<void, std::string> clear_desktop_session(shell::Shell& shell) {
  auto dir = directory(shell);
  if (!dir) return std::unexpected(dir.error());
  return local_secrets::remove(*dir, SESSION_FILE);
}

}  // namespace desktop_session
