// Test server and certificates for the transport tests (see test_server.hpp).
#include "test_server.hpp"

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace brisklot::net::test {

// Appends one chunk of whatever has arrived, at most 16384 bytes, to m_buffer, and blocks while
// nothing has. End of stream and a socket or TLS error both give false, so callers cannot tell
// them apart.
bool Conn::fill() {
    char chunk[16384];
    int n =
        m_ssl ? SSL_read(m_ssl, chunk, sizeof chunk) : int(::recv(m_fd, chunk, sizeof chunk, 0));
    if (n <= 0)
        return false;
    m_buffer.append(chunk, std::size_t(n));
    return true;
}

// Looks in m_buffer before touching the socket, so bytes left over from an earlier read are used
// first. With "GET\r\n\r\nabc" buffered and a blank-line delimiter it returns the first 7 bytes
// and leaves "abc" for the next call. On nullopt the unmatched bytes stay buffered.
std::optional<std::string> Conn::read_until(std::string_view delimiter) {
    for (;;) {
        // The search starts again at the front after every fill, so a delimiter split across two
        // chunks is still found.
        auto at = m_buffer.find(delimiter);
        if (at != std::string::npos) {
            std::string out = m_buffer.substr(0, at + delimiter.size());
            m_buffer.erase(0, at + delimiter.size());
            return out;
        }
        if (!fill())
            return std::nullopt;
    }
}

// Shares m_buffer with read_until, so a body that arrived together with its head is served from
// memory. A count of 0 returns an empty string without reading.
std::optional<std::string> Conn::read_exact(std::size_t count) {
    while (m_buffer.size() < count)
        if (!fill())
            return std::nullopt;
    std::string out = m_buffer.substr(0, count);
    m_buffer.erase(0, count);
    return out;
}

// Loops because a send may take only part of the data. After a false return some prefix may
// already have reached the peer; empty data succeeds without any call.
bool Conn::write(std::string_view data) {
    while (!data.empty()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error return; without it SIGPIPE
        // would end the whole test process.
        int n = m_ssl ? SSL_write(m_ssl, data.data(), int(data.size()))
                      : int(::send(m_fd, data.data(), data.size(), MSG_NOSIGNAL));
        if (n <= 0)
            return false;
        data.remove_prefix(std::size_t(n));
    }
    return true;
}

// The TLS close notice has to go out before the TCP write side closes, since it is itself a write.
// Reading remains possible afterwards.
void Conn::shutdown_write() {
    if (m_ssl)
        SSL_shutdown(m_ssl);
    ::shutdown(m_fd, SHUT_WR);
}

namespace {

using Key = std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)>;
using Cert = std::unique_ptr<X509, void (*)(X509*)>;

// The context hands OpenSSL both certificates, because "hash" is computed from the subject's
// public key and "keyid" is taken from the issuer. The key must therefore be set on the
// certificate before this is called.
void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext)
        throw std::runtime_error("X509V3_EXT_conf_nid");
    // X509_add_ext stores a copy, at the end of the list for -1, so the original is still ours to
    // free.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// Builds and signs one certificate. A null issuer means self-signed, in which case issuer_key must
// be the private half of key itself.
Cert make_cert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key, bool ca,
               long serial) {
    Cert cert(X509_new(), X509_free);
    // The version field counts from zero, so 2 means X.509 v3, the version that allows extensions.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
    // Starting the validity an hour in the past keeps a small clock difference from making a fresh
    // certificate "not yet valid".
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7 * 86400);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                               -1, -1, 0);
    X509* signer = issuer ? issuer : cert.get();
    X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
    // Added for the CA too, because the "keyid" of a certificate it signs is copied from this
    // extension.
    add_ext(cert.get(), signer, NID_subject_key_identifier, "hash");
    if (ca) {
        add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
        add_ext(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
        add_ext(cert.get(), signer, NID_authority_key_identifier, "keyid");
        add_ext(cert.get(), signer, NID_ext_key_usage, "serverAuth");
        // Covers both ways the tests address the server, by name and by IP address; an address is
        // matched against the IP entry, not the DNS one.
        add_ext(cert.get(), signer, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
    }
    // Signing comes last because the signature covers all fields and extensions set above.
    X509_sign(cert.get(), issuer_key, EVP_sha256());
    return cert;
}

void write_cert(const std::string& path, X509* cert) {
    FILE* f = std::fopen(path.c_str(), "w");
    PEM_write_X509(f, cert);
    std::fclose(f);
}

// mkdtemp fills in the X characters in place, so the pattern must be a writable array. The
// returned pointer refers to that array, and the conversion to std::string copies it before the
// array goes away.
std::string temp_dir() {
    char pattern[] = "/tmp/brisklot-net-XXXXXX";
    char* dir = ::mkdtemp(pattern);
    if (!dir)
        throw std::runtime_error("mkdtemp");
    return dir;
}

} // namespace

// The static local runs its initialiser once, even with several threads calling, so servers and
// clients in one process agree on the same CA. If the initialiser throws, the next call tries
// again.
const PemFiles& test_pki() {
    static const PemFiles files = [] {
        std::string dir = temp_dir();
        Key ca_key(EVP_EC_gen("P-256"), EVP_PKEY_free);
        Cert ca = make_cert(ca_key.get(), "brisklot test CA", nullptr, ca_key.get(), true, 1);
        Key key(EVP_EC_gen("P-256"), EVP_PKEY_free);
        Cert cert = make_cert(key.get(), "localhost", ca.get(), ca_key.get(), false, 2);
        PemFiles out{dir + "/ca.pem", dir + "/server.pem", dir + "/server.key"};
        write_cert(out.ca_file, ca.get());
        write_cert(out.cert_file, cert.get());
        FILE* f = std::fopen(out.key_file.c_str(), "w");
        // No cipher is given, so the key is stored unencrypted and the server can load it without
        // a passphrase.
        PEM_write_PrivateKey(f, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
        std::fclose(f);
        return out;
    }();
    return files;
}

// Has its own key and signs only itself, so trusting this file does not help to verify the
// certificate from test_pki.
const std::string& other_ca_file() {
    static const std::string file = [] {
        std::string dir = temp_dir();
        Key key(EVP_EC_gen("P-256"), EVP_PKEY_free);
        Cert ca = make_cert(key.get(), "unrelated CA", nullptr, key.get(), true, 7);
        std::string path = dir + "/other-ca.pem";
        write_cert(path, ca.get());
        return path;
    }();
    return file;
}

// The socket is already listening when the constructor returns, so a client may connect at once,
// even before the accept thread first runs. That thread starts last because it uses the context,
// the descriptor and the handler.
TestServer::TestServer(Handler handler, bool tls) : m_handler(std::move(handler)) {
    if (tls) {
        const PemFiles& pki = test_pki();
        m_ctx.reset(SSL_CTX_new(TLS_server_method()));
        // With the certificate loaded first, loading the key also checks that the two belong
        // together.
        if (SSL_CTX_use_certificate_file(m_ctx.get(), pki.cert_file.c_str(), SSL_FILETYPE_PEM) !=
                1 ||
            SSL_CTX_use_PrivateKey_file(m_ctx.get(), pki.key_file.c_str(), SSL_FILETYPE_PEM) != 1)
            throw std::runtime_error("server certificate");
    }
    m_listen_fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(m_listen_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port, so servers can run side by side; getsockname below
    // reads back the number chosen.
    addr.sin_port = 0;
    if (::bind(m_listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(m_listen_fd, 64) != 0)
        throw std::runtime_error("listen");
    socklen_t len = sizeof addr;
    ::getsockname(m_listen_fd, reinterpret_cast<sockaddr*>(&addr), &len);
    m_port = ntohs(addr.sin_port);
    m_acceptor = std::thread([this] { accept_loop(); });
}

// The accept thread is joined first, so no connection is added while the rest are taken down.
// Shutting the sockets wakes handlers blocked on reads or writes; a handler waiting on anything
// else must be released by the test, or its join never returns.
TestServer::~TestServer() {
    m_stop = true;
    m_acceptor.join();
    {
        std::lock_guard guard(m_mutex);
        for (int fd : m_fds)
            ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& thread : m_threads)
        thread.join();
    for (int fd : m_fds)
        ::close(fd);
    ::close(m_listen_fd);
}

std::string TestServer::url(std::string_view scheme, std::string_view path) const {
    return fmt::format("{}://127.0.0.1:{}{}", scheme, m_port, path);
}

// Polls in 50 ms steps so that m_stop is noticed soon; a bare accept would block until another
// client came.
void TestServer::accept_loop() {
    while (!m_stop) {
        pollfd pfd{m_listen_fd, POLLIN, 0};
        if (::poll(&pfd, 1, 50) <= 0)
            continue;
        int fd = ::accept(m_listen_fd, nullptr, nullptr);
        if (fd < 0)
            continue;
        // Counted before the TLS handshake, so a client that rejects the certificate still counts.
        ++m_accepted;
        // Sends small writes at once instead of holding them back to be merged with later ones.
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::lock_guard guard(m_mutex);
        m_fds.push_back(fd);
        // The TLS handshake runs here and not in the accept loop, so a slow client does not hold
        // up others. The Conn lives on this thread's stack and is valid only while the handler
        // runs.
        m_threads.emplace_back([this, fd] {
            SSL* ssl = nullptr;
            if (m_ctx) {
                ssl = SSL_new(m_ctx.get());
                SSL_set_fd(ssl, fd);
                if (SSL_accept(ssl) != 1) {
                    SSL_free(ssl);
                    ::close(fd);
                    return;
                }
            }
            Conn conn(fd, ssl);
            m_handler(conn);
            if (ssl) {
                SSL_shutdown(ssl);
                SSL_free(ssl);
            }
            // The descriptor stays open until the destructor so it is never reused under it.
            ::shutdown(fd, SHUT_RDWR);
        });
    }
}

// Ignores case and returns the first match when a header is repeated.
std::optional<std::string> RawRequest::header(std::string_view name) const {
    for (const auto& [key, value] : headers)
        if (strcasecmp(key.c_str(), std::string(name).c_str()) == 0)
            return value;
    return std::nullopt;
}

// Gives nullopt if the stream ends before the blank line or inside the body. Only Content-Length
// announces a body; without it the body stays empty and any further bytes remain in the
// connection's buffer.
std::optional<RawRequest> read_request(Conn& conn) {
    auto head = conn.read_until("\r\n\r\n");
    if (!head)
        return std::nullopt;
    RawRequest request;
    request.head = *head;
    std::string_view rest = request.head;
    auto line_end = rest.find("\r\n");
    std::string_view line = rest.substr(0, line_end);
    // Splitting at the first and last space keeps a target that itself contains spaces whole. For
    // "GET /a HTTP/1.1" the spaces are at 3 and 6, so the target is the 2 characters from index 4.
    auto sp1 = line.find(' ');
    auto sp2 = line.rfind(' ');
    request.method = line.substr(0, sp1);
    request.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    rest.remove_prefix(line_end + 2);
    // Stops at the blank line, which is all that is left of the head once the last header has been
    // removed.
    while (!rest.empty() && !rest.starts_with("\r\n")) {
        line_end = rest.find("\r\n");
        line = rest.substr(0, line_end);
        auto colon = line.find(':');
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ')
            value.remove_prefix(1);
        request.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
        rest.remove_prefix(line_end + 2);
    }
    if (auto length = request.header("Content-Length")) {
        auto body = conn.read_exact(std::stoul(*length));
        if (!body)
            return std::nullopt;
        request.body = *body;
    }
    return request;
}

// Computes Content-Length from the body, so callers should leave it out of headers. Headers keep
// the order given.
std::string http_response(int status,
                          const std::vector<std::pair<std::string, std::string>>& headers,
                          std::string_view body) {
    std::string out = fmt::format("HTTP/1.1 {} Test\r\n", status);
    for (const auto& [name, value] : headers)
        out += fmt::format("{}: {}\r\n", name, value);
    out += fmt::format("Content-Length: {}\r\n\r\n", body.size());
    out += body;
    return out;
}

} // namespace brisklot::net::test
