#include "fake_longbridge/listening.hpp"

#include <boost/asio/ip/address.hpp>

namespace fake_longbridge {

std::unique_ptr<boost::asio::ssl::context> server_tls(const std::optional<Tls>& tls) {
  if (!tls) return nullptr;
  auto context = std::make_unique<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server);
  context->use_certificate_chain_file(tls->certificate_chain_file);
  context->use_private_key_file(tls->private_key_file, boost::asio::ssl::context::pem);
  return context;
}

void listen_on_loopback(boost::asio::ip::tcp::acceptor& acceptor, std::uint16_t port) {
  const boost::asio::ip::tcp::endpoint endpoint(boost::asio::ip::make_address("127.0.0.1"), port);
  acceptor.open(endpoint.protocol());
  acceptor.set_option(boost::asio::ip::tcp::acceptor::reuse_address(true));
  acceptor.bind(endpoint);
  acceptor.listen();
}

}  // namespace fake_longbridge
