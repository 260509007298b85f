#include "support/test_server.hpp"

#include <chrono>
#include <stdexcept>
#include <string>

namespace test_support {

namespace {

// How long one wait for a connection lasts before the acceptor looks whether it must stop.
constexpr auto ACCEPT_SLICE = std::chrono::milliseconds(50);

}  // namespace

std::unique_ptr<TestServer> TestServer::on_loopback(std::uint16_t port, int backlog, Serve serve, Serving serving) {
  auto listener = net::Listener::on_loopback(port, backlog);
  if (!listener)
    throw std::runtime_error("test server: cannot listen on port " + std::to_string(port) + ": " + listener.error());
  return std::make_unique<TestServer>(std::move(*listener), std::move(serve), serving);
}

std::unique_ptr<TestServer> TestServer::at_path(const std::filesystem::path& path, int backlog, Serve serve,
                                                Serving serving) {
  auto listener = net::Listener::at_path(path, backlog);
  if (!listener) throw std::runtime_error("test server: cannot listen at " + path.string() + ": " + listener.error());
  return std::make_unique<TestServer>(std::move(*listener), std::move(serve), serving);
}

TestServer::TestServer(net::Listener listener, Serve serve, Serving serving)
    : listener_(std::move(listener)), serve_(std::move(serve)), serving_(serving), port_(listener_.port()) {
  acceptor_ = std::thread([this] { accept_loop(); });
}

TestServer::~TestServer() { stop(); }

void TestServer::cut_all() {
  std::lock_guard lock(mutex_);
  for (const net::Stream* stream : open_) stream->shut_down();
}

void TestServer::stop() {
  if (stopping_.exchange(true)) return;
  // Before the join too: a connection served on the accepting thread must end for it to return.
  cut_all();
  if (acceptor_.joinable()) acceptor_.join();
  cut_all();
  for (auto& worker : workers_)
    if (worker.joinable()) worker.join();
}

void TestServer::accept_loop() {
  int connections = 0;
  while (!stopping_.load()) {
    auto stream = listener_.accept(net::Clock::now() + ACCEPT_SLICE);
    if (!stream) continue;
    const int connection = ++connections;
    if (serving_ == Serving::one_at_a_time) {
      serve_one(std::move(*stream), connection);
      continue;
    }
    workers_.emplace_back([this, s = std::move(*stream), connection]() mutable { serve_one(std::move(s), connection); });
  }
}

void TestServer::serve_one(net::Stream stream, int connection) {
  {
    std::lock_guard lock(mutex_);
    open_.insert(&stream);
    // Accepted as stop() began: cut_all() may have passed it by.
    if (stopping_.load()) stream.shut_down();
  }
  serve_(stream, connection);
  std::lock_guard lock(mutex_);
  open_.erase(&stream);
  // As a peer that closes: a request it left unread resets the client's connection.
  stream.drop();
}

}  // namespace test_support
