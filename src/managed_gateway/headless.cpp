/*
 * Runs one headless command on a root directory: the first argument is the root, the second picks
 * the action, and a missing or unknown action falls through to supervision. The root has to be
 * absolute and made private before an action touches it. No result is returned, so a caller learns
 * the outcome only from what the streams receive; several refusals print nothing.
 */
#include "managed_gateway/headless.hpp"

#include "base/local_secrets.hpp"
#include "base/records.hpp"
#include "managed_gateway/credentials.hpp"
#include "managed_gateway/leases.hpp"
#include "managed_gateway/control.hpp"
#include "managed_gateway/state_files.hpp"

namespace managed_gateway::headless {

namespace fs = std::filesystem;

namespace {

// At most one byte past the limit, so that a longer text is seen as too long.
std::optional<std::string> read_limited(std::FILE* in) {
  std::string text;
  char buffer[4096];
  // Four full buffers make exactly 16384 bytes, which still passes this test, so a fifth read
  // tells input that ends there from input that goes on.
  while (text.size() <= MAX_IMPORT_BYTES) {
    const auto got = std::fread(buffer, 1, sizeof buffer, in);
    text.append(buffer, got);
    if (got < sizeof buffer) break;
  }
  // A short read means end of input or an error; without ferror a partly read text would be parsed
  // as whole.
  if (std::ferror(in) || text.size() > MAX_IMPORT_BYTES) return std::nullopt;
  return text;
}

void import_credentials(const fs::path& root, std::FILE* in, std::FILE* out, std::FILE* err) {
  const auto text = read_limited(in);
  if (!text) return;
  // The strict reader refuses text that is not UTF-8 along with bad JSON.
  auto credentials = records::read_text<state::Credentials>(*text);
  if (!credentials) return;
  if (auto saved = state::save_credentials(root, state::MODE_PAPER, *credentials); !saved) {
    std::fprintf(err, "%s\n", saved.error().c_str());
    return;
  }
  std::fprintf(out, "%s\n", std::string(CREDENTIALS_SAVED).c_str());
}

void print_status(const fs::path& root, std::FILE* out) {
  // Under its default handler dump throws on a string that is not UTF-8; replace substitutes
  // U+FFFD, so a status line still comes out.
  const auto text = records::write(view(root)).dump(-1, ' ', false, records::OrderedJson::error_handler_t::replace);
  std::fprintf(out, "%s\n", text.c_str());
}

void supervise_paper(const fs::path& root, Parts& parts) {
  if (state::config(root).mode != state::MODE_PAPER) return;
  // The desktop or another headless process supervises this root already.
  auto held = state::lease(root / state::DESKTOP_LOCK_FILE);
  // The lease stays in this scope until supervise returns, so the lock covers the whole
  // supervision.
  if (!held) return;
  parts.claim_root(root);
  READONLY.exchange(true);
  parts.supervise(root);
}

}  // namespace

void run(const std::vector<std::string>& arguments, Parts& parts, std::FILE* in, std::FILE* out, std::FILE* err) {
  if (arguments.empty()) return;
  const fs::path root(arguments[0]);
  if (!root.is_absolute()) return;
  if (!local_secrets::protect_directory(root)) return;
  const std::string action = arguments.size() > 1 ? arguments[1] : "";
  if (action == "stop") return parts.stop(root);
  if (action == "import") return import_credentials(root, in, out, err);
  if (action == "status") return print_status(root, out);
  supervise_paper(root, parts);
}

}  // namespace managed_gateway::headless
