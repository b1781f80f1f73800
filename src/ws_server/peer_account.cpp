/*
 * Finds which user account owns the other end of a TCP connection, given our descriptor of it.
 * peer_socket_owner has peer_request turn the connection's two addresses into a lookup key, sends
 * it to the kernel's socket diagnostics over a short-lived netlink socket and reads the uid from
 * the reply. This works only for a peer on the same machine, as the kernel knows just its own
 * sockets. Without a definite answer the result is a failure text, never a default uid.
 */
#include "ws_server/peer_account.hpp"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace ws_server {

namespace {

// Closes the descriptor on each of the caller's many return paths. Copying is deleted because two
// owners would close the same number twice. The constructor reports nothing: a failed open leaves
// fd_ at -1, which the caller must test while errno still holds the cause.
class NetlinkSocket {
public:
    NetlinkSocket() : fd_(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)) {}
    NetlinkSocket(const NetlinkSocket&) = delete;
    NetlinkSocket& operator=(const NetlinkSocket&) = delete;
    ~NetlinkSocket() {
        if (fd_ >= 0) ::close(fd_);
    }
    int fd() const { return fd_; }

private:
    int fd_;
};

std::string system_error(const char* what, int error) { return std::string(what) + ": " + std::strerror(error); }

// The diagnostics request naming the peer's socket: its source is the
// client's address and port, its destination our end of the connection.
util::Result<inet_diag_req_v2> peer_request(int fd) {
    sockaddr_storage local{}, remote{};
    socklen_t local_size = sizeof local, remote_size = sizeof remote;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_size) != 0)
        return util::fail(system_error("getsockname", errno));
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &remote_size) != 0)
        return util::fail(system_error("getpeername", errno));
    inet_diag_req_v2 req{};
    req.sdiag_protocol = IPPROTO_TCP;
    // One bit per TCP state, all set, so the request itself rules out no state.
    req.idiag_states = ~0u;
    // A cookie would pin one particular socket; only the addresses are known here.
    req.id.idiag_cookie[0] = req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    if (local.ss_family == AF_INET && remote.ss_family == AF_INET) {
        const auto& ours = reinterpret_cast<const sockaddr_in&>(local);
        const auto& theirs = reinterpret_cast<const sockaddr_in&>(remote);
        req.sdiag_family = AF_INET;
        // Ports and addresses are copied without swapping, since both structures hold network byte
        // order: port 59001 is the bytes E6 79 in each.
        req.id.idiag_sport = theirs.sin_port;
        req.id.idiag_dport = ours.sin_port;
        // An IPv4 address fills the first 4 of the field's 16 bytes; the rest stay zero from
        // `req{}`.
        std::memcpy(req.id.idiag_src, &theirs.sin_addr, sizeof theirs.sin_addr);
        std::memcpy(req.id.idiag_dst, &ours.sin_addr, sizeof ours.sin_addr);
    } else if (local.ss_family == AF_INET6 && remote.ss_family == AF_INET6) {
        const auto& ours = reinterpret_cast<const sockaddr_in6&>(local);
        const auto& theirs = reinterpret_cast<const sockaddr_in6&>(remote);
        req.sdiag_family = AF_INET6;
        req.id.idiag_sport = theirs.sin6_port;
        req.id.idiag_dport = ours.sin6_port;
        std::memcpy(req.id.idiag_src, &theirs.sin6_addr, sizeof theirs.sin6_addr);
        std::memcpy(req.id.idiag_dst, &ours.sin6_addr, sizeof ours.sin6_addr);
    } else {
        return util::fail("not a TCP/IP connection");
    }
    return req;
}

}  // namespace

util::Result<uid_t> peer_socket_owner(int fd) {
    auto req = peer_request(fd);
    if (!req) return util::fail(req.error());

    // Header and body must lie back to back as netlink expects: 16 + 56 = 72 bytes, with no
    // padding between them.
    struct {
        nlmsghdr header;
        inet_diag_req_v2 body;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST;  // one socket by its address pair, no dump
    message.header.nlmsg_seq = 1;
    message.body = *req;

    NetlinkSocket netlink;
    if (netlink.fd() < 0) return util::fail(system_error("socket diagnostics", errno));
    // nl_pid stays 0, which addresses the kernel rather than another process.
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(netlink.fd(), &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
        return util::fail(system_error("socket diagnostics", errno));
    // The kernel answers within the send, so the answer is already queued:
    // never wait on an I/O thread.
    alignas(nlmsghdr) char answer[8192];
    ssize_t size = ::recv(netlink.fd(), answer, sizeof answer, MSG_DONTWAIT);
    if (size < 0) return util::fail(system_error("socket diagnostics", errno));

    // NLMSG_NEXT lowers this by each message's length rounded up to 4, so it is signed: a step
    // past the end goes negative and stops the loop instead of wrapping.
    auto left = static_cast<int>(size);
    for (auto* h = reinterpret_cast<nlmsghdr*>(answer); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
        if (h->nlmsg_type == NLMSG_ERROR) {
            const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
            if (error->error == -ENOENT) return util::fail("the peer's socket was not found");
            // Netlink carries errno values negated, so -13 becomes 13 for strerror.
            return util::fail(system_error("socket diagnostics", -error->error));
        }
        // The length is checked before the body is read, so a message too short to hold an
        // inet_diag_msg is skipped.
        if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
        const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
        // Only the socket asked for counts (a lookup may fall back to a
        // listener on that port), and only while a process holds it: a closed
        // or time-wait socket has no inode and reports no real owner.
        if (found->id.idiag_sport != req->id.idiag_sport || found->id.idiag_dport != req->id.idiag_dport)
            return util::fail("the peer's socket was not found");
        if (found->idiag_inode == 0) return util::fail("the peer's socket is closed");
        return static_cast<uid_t>(found->idiag_uid);
    }
    return util::fail("socket diagnostics: no answer");
}

}  // namespace ws_server
