#include "shell/page_ipc.hpp"

#include "shell/page_ipc_source.hpp"

namespace shell {
namespace {

// The one place in the script that names the native side's post function.
constexpr std::string_view POST_MARKER = "__VRL_POST__";

}  // namespace

std::string page_ipc_script(std::string_view post_expression) {
  std::string script(detail::PAGE_IPC_SOURCE);
  const auto at = script.rfind(POST_MARKER);
  if (at == std::string::npos) return script;
  script.replace(at, POST_MARKER.size(), "(" + std::string(post_expression) + ")");
  return script;
}

}  // namespace shell
