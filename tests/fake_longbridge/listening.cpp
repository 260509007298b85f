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

void stop_listening(boost::asio::io_context& io, boost::asio::ip::tcp::acceptor& acceptor, std::thread& accept_thread,
                    std::mutex& threads_mutex, std::vector<std::thread>& threads) {
  boost::system::error_code ignored;
  {
    boost::asio::ip::tcp::socket poke(io);
    poke.connect(acceptor.local_endpoint(), ignored);
  }
  accept_thread.join();
  acceptor.close(ignored);
  std::vector<std::thread> taken;
  {
    std::lock_guard lock(threads_mutex);
    taken.swap(threads);
  }
  for (auto& thread : taken) thread.join();
}

}  // namespace fake_longbridge
