// Scripted TCP (optionally TLS) server on 127.0.0.1 for the transport tests: each accepted
// connection runs the test's handler on its own thread over blocking reads and writes, and the
// server counts the connections it accepted.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <openssl/ssl.h>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace brisklot::net::test {

class Conn {
public:
    Conn(int fd, SSL* ssl) : m_fd(fd), m_ssl(ssl) {}
    // Reads until `delimiter` has arrived; returns everything up to and including it.
    std::optional<std::string> read_until(std::string_view delimiter);
    std::optional<std::string> read_exact(std::size_t count);
    bool write(std::string_view data);
    // Closes the write side (the peer sees end of stream).
    void shutdown_write();

private:
    bool fill();
    int m_fd;
    SSL* m_ssl;
    std::string m_buffer;
};

struct PemFiles {
    std::string ca_file;   // the test CA certificate
    std::string cert_file; // server certificate for localhost and 127.0.0.1, signed by the CA
    std::string key_file;
};

// Generates a fresh CA and server certificate into a temporary folder, once per process.
const PemFiles& test_pki();
// A second, unrelated CA (for "does not trust" cases).
const std::string& other_ca_file();

class TestServer {
public:
    using Handler = std::function<void(Conn&)>;
    explicit TestServer(Handler handler, bool tls = false);
    ~TestServer();
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;

    std::uint16_t port() const { return m_port; }
    int accepted() const { return m_accepted.load(); }
    std::string url(std::string_view scheme, std::string_view path = "/") const;

private:
    void accept_loop();

    Handler m_handler;
    std::unique_ptr<SSL_CTX, void (*)(SSL_CTX*)> m_ctx{nullptr, SSL_CTX_free};
    int m_listen_fd = -1;
    std::uint16_t m_port = 0;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_accepted{0};
    std::mutex m_mutex;
    std::vector<int> m_fds;
    std::vector<std::thread> m_threads;
    std::thread m_acceptor;
};

// One HTTP/1.1 request as it arrived.
struct RawRequest {
    std::string head; // request line and header lines, exactly as sent, with the blank line
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::optional<std::string> header(std::string_view name) const;
};

std::optional<RawRequest> read_request(Conn& conn);

// "HTTP/1.1 {status} X\r\n" + headers + Content-Length + body.
std::string http_response(int status,
                          const std::vector<std::pair<std::string, std::string>>& headers,
                          std::string_view body);

} // namespace brisklot::net::test
