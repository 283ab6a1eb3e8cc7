// Test support: fixtures of the operating system that several tests need.
#pragma once

#include <cstdint>

#include "platform/socket.h"

namespace tandrel::testing {

// A process id that names no running process right now.
std::uint32_t unused_pid();

// A listener on 127.0.0.1 with one connection to it, both ends accepted.
struct LoopbackConnection {
  platform::TcpListener listener;
  platform::TcpStream client;
  platform::TcpStream server;
};

// Throws when any step fails.
LoopbackConnection connect_loopback();

}  // namespace tandrel::testing
