/*
 * Blocking accept machinery on a loopback port: listen opens it, and one thread loops on
 * accept_next until that returns none. Stopping needs release_holds before stop_listening, because
 * the connection that wakes accept ends the loop only once stopping is set.
 */
#include "fake_longbridge/listening.hpp"

#include <boost/asio/ip/address.hpp>

namespace fake_longbridge {

void Listening::listen(const std::optional<Tls>& tls_files, std::uint16_t port) {
  if (tls_files) {
    tls = std::make_unique<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server);
    tls->use_certificate_chain_file(tls_files->certificate_chain_file);
    tls->use_private_key_file(tls_files->private_key_file, boost::asio::ssl::context::pem);
  }
  const boost::asio::ip::tcp::endpoint endpoint(boost::asio::ip::make_address("127.0.0.1"), port);
  acceptor.open(endpoint.protocol());
  acceptor.set_option(boost::asio::ip::tcp::acceptor::reuse_address(true));
  acceptor.bind(endpoint);
  acceptor.listen();
}

std::optional<boost::asio::ip::tcp::socket> Listening::accept_next() {
  boost::asio::ip::tcp::socket socket(io);
  boost::system::error_code ec;
  acceptor.accept(socket, ec);
  if (stopping || ec) return std::nullopt;
  return socket;
}

void Listening::hold() {
  std::unique_lock lock(hold_mutex);
  stop_signal.wait(lock, [&] { return stopping.load(); });
}

void Listening::release_holds() {
  {
    // Set under the mutex that hold() tests it with, so a waiter cannot read false, miss the
    // notify and then sleep on.
    std::lock_guard lock(hold_mutex);
    stopping = true;
  }
  stop_signal.notify_all();
}

void Listening::stop_listening(std::mutex& threads_mutex) {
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
  // Joined after the lock is released, since a connection's thread may still need that mutex to
  // finish.
  for (auto& thread : taken) thread.join();
}

}  // namespace fake_longbridge
