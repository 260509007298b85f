/*
 * Instantiates the connection coroutines for PlainWs; the empty macro argument drops `extern`.
 */
#include "longbridge/quote/stream_impl.hpp"

namespace longbridge::quote::detail {

VRL_QUOTE_STREAM(, PlainWs)

}  // namespace longbridge::quote::detail
