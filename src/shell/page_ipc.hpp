// The script that gives the page its bridge to the native core (window.__VRL_IPC__). Every shell
// injects the same script at document start; only the way a message reaches the native side
// differs between them.
#pragma once

#include <string>
#include <string_view>

namespace shell {

// The bridge script, with `post_expression` as the function that hands one message text to the
// native side: a JS expression evaluating to (messageText: string) => void, e.g.
// "(m) => window.webkit.messageHandlers.vrl.postMessage(m)".
std::string page_ipc_script(std::string_view post_expression);

}  // namespace shell
