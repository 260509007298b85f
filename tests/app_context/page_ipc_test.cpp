/*
 * Checks that the generated page script passes the given post function to its wrapper, keeps no
 * placeholder for it and defines the bridge's functions.
 */
#include "shell/page_ipc.hpp"

#include <gtest/gtest.h>

namespace {

TEST(PageIpcScript, CallsTheGivenPostFunctionAndDefinesTheBridge) {
  const std::string post = "(m) => window.webkit.messageHandlers.vrl.postMessage(m)";
  const std::string script = shell::page_ipc_script(post);
  EXPECT_NE(script.find("})((" + post + "));"), std::string::npos);
  EXPECT_EQ(script.find("__VRL_POST__"), std::string::npos);
  EXPECT_NE(script.find("__VRL_IPC__"), std::string::npos);
  for (const char* name : {"invoke", "createChannel", "listen", "notify", "__deliver"}) {
    SCOPED_TRACE(name);
    // The colon makes the match an object key, where a bare mention would not do.
    EXPECT_NE(script.find(std::string(name) + ":"), std::string::npos);
  }
}

}  // namespace
