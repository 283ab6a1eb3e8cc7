// A write to a closed peer on POSIX, where it would raise SIGPIPE.
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <thread>

#include "platform/socket.h"
#include "support/system_fixtures.h"

namespace tandrel::platform {
namespace {

using namespace std::chrono_literals;

using testing::connect_loopback;
using Connection = testing::LoopbackConnection;

TEST(TcpStream, WriteToAClosedPeerFailsWithoutSignal) {
  // The default action of SIGPIPE ends the process, which would end this test.
  std::signal(SIGPIPE, SIG_DFL);
  Connection c = connect_loopback();
  { TcpStream gone = std::move(c.server); }
  // The first write may still be accepted; the peer's reset fails a later one.
  Result<void> written;
  for (int attempt = 0; attempt < 50 && written; ++attempt) {
    written = c.client.write_all(std::string(4096, 'x'));
    if (written) std::this_thread::sleep_for(10ms);
  }
  ASSERT_FALSE(written);
  EXPECT_TRUE(written.error() == std::errc::broken_pipe || written.error() == std::errc::connection_reset)
      << written.error().message();
}

}  // namespace
}  // namespace tandrel::platform
