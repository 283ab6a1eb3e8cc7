/*
 * Finds a free process id and builds a connected pair of loopback sockets on one thread. Failures
 * surface in two ways: a recorded test failure with id 0, or an exception.
 */
#include "support/system_fixtures.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "platform/process.h"

namespace tandrel::testing {

using namespace std::chrono_literals;

std::uint32_t unused_pid() {
  for (std::uint32_t pid = 4'000'000; pid > 1; --pid) {
    if (!platform::process_alive(pid)) return pid;
  }
  ADD_FAILURE() << "no unused process id found";
  return 0;
}

LoopbackConnection connect_loopback() {
  // Port and address come from the listener itself, so nothing is fixed in advance. The client can
  // connect before accept is called because the system completes the handshake from the listen
  // queue.
  platform::TcpListener listener = platform::TcpListener::bind_loopback(128).value();
  const auto address = platform::parse_socket_address(listener.local_address().value()).value();
  platform::TcpStream client = platform::TcpStream::connect(address, 2s).value();
  // Bounds the wait to two seconds before accept is tried.
  if (!listener.wait_readable(2s)) throw std::runtime_error("no connection pending");
  auto server = listener.accept();
  if (!server) throw std::runtime_error("accept failed: " + server.error().message());
  return {std::move(listener), std::move(client), std::move(*server)};
}

}  // namespace tandrel::testing
