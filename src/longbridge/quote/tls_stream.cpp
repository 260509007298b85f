/*
 * Instantiates the connection coroutines for TlsWs; the empty macro argument drops `extern`.
 */
#include "longbridge/quote/stream_impl.hpp"

namespace longbridge::quote::detail {

VRL_QUOTE_STREAM(, TlsWs)

}  // namespace longbridge::quote::detail
