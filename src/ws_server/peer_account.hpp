#pragma once
// Which account owns the other end of a loopback TCP connection. Any local
// process can connect to the bridge and send any Origin, so the transport
// serves only the user's own processes (the browser runs as the user).
#include <sys/types.h>

#include "util/result.hpp"

namespace ws_server {

// The owner (uid) of the socket at the other end of the connected TCP socket
// `fd`, found through the kernel's socket diagnostics for the connection's
// address pair. Fails when the other end cannot be found or is no longer a
// socket a process holds (already closed, or a time-wait remnant whose owner
// the kernel no longer knows).
util::Result<uid_t> peer_socket_owner(int fd);

}  // namespace ws_server
