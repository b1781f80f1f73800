#pragma once
// A small HTTP server on 127.0.0.1 (ephemeral port) that answers each path
// with a configured reply and records what it was asked. Stands in for OCSP
// responders and CRL distribution points.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kktest {

class StubServer {
public:
    struct Reply {
        unsigned status = 200;
        std::string body;
        std::string content_type = "application/octet-stream";
        std::string location;  // a redirect target, with a 3xx status
        bool hang = false;     // read the request, never answer
    };
    struct Seen {
        std::string method, content_type, accept, body;
    };

    StubServer();
    ~StubServer();
    StubServer(const StubServer&) = delete;
    StubServer& operator=(const StubServer&) = delete;

    std::string url(const std::string& path) const;
    void set(const std::string& path, Reply reply);
    int hits(const std::string& path) const;
    Seen last(const std::string& path) const;
    void reset_hits();

private:
    boost::asio::awaitable<void> accept_loop();
    boost::asio::awaitable<void> serve(boost::asio::ip::tcp::socket socket);
    Reply reply_for(const std::string& path, const Seen& seen);

    boost::asio::io_context io_;
    boost::asio::ip::tcp::acceptor acceptor_;
    std::vector<boost::asio::ip::tcp::socket> hung_;
    mutable std::mutex mutex_;
    std::map<std::string, Reply> replies_;
    std::map<std::string, int> hits_;
    std::map<std::string, Seen> last_;
    std::thread thread_;
};

}  // namespace kktest
