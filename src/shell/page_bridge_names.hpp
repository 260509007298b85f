// What the window's shell and its web-process module (page_bridge_extension.cpp) agree on.
#pragma once

namespace shell::bridge {

// The global through which the bridge script takes the module's post function, once, before any
// script of the page runs.
inline constexpr char POST_GLOBAL[] = "__VRL_NATIVE_POST__";
// The name of the process message that carries one text the page posted.
inline constexpr char PAGE_MESSAGE[] = "vrl-page-message";
// The name of the process message that carries one text of the native side to the page's bridge.
inline constexpr char NATIVE_MESSAGE[] = "vrl-native-message";
// The bridge's global, whose __deliver takes each such text.
inline constexpr char BRIDGE_GLOBAL[] = "__VRL_IPC__";

}  // namespace shell::bridge
