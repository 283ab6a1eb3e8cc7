// The link over NATS JetStream (the C client, libnats), with the settings of
// settings_file.h: the servers in turn, TLS checked against the given CA,
// the user's password or credentials file. It reconnects by itself for as
// long as it lives, and tells each change on the event handler.
//
// A sign-in the server refuses, or a certificate that does not chain to the
// CA, ends the first connection at once with the server's reason: trying
// again could not help. A server that cannot be reached is tried again in
// the background, and connect returns a link that is not connected yet.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "vesk/bridge/link.h"
#include "vesk/bridge/settings_file.h"

namespace tandrel::bridge {

std::expected<std::unique_ptr<Link>, std::string> connect_nats(const ConnectSettings& settings,
                                                               LinkEventHandler on_event);

// Lets the client library's threads and memory go, waiting up to 2 s; for
// the end of the process, once every link is gone.
void close_nats_library();

}  // namespace tandrel::bridge
