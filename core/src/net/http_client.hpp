// HTTP client on libcurl with the browser-like settings the web connectors need: caller-ordered
// headers, gzip/brotli decoding, 30-second connect time-out, an overall time-out per request
// (30 s unless the request says otherwise), at most 5 redirects,
// no proxy, certificates verified. One client is shared by many threads; keep-alive connections
// are kept in a pool of curl handles so a warm session never pays a new TCP+TLS handshake.
#pragma once

#include "headers.hpp"
#include "util/result.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brisklot::net {

enum class Method { Get, Post, Put, Delete };

std::string_view method_name(Method method);

struct HttpRequest {
    Method method = Method::Get;
    std::string url;
    // Sent in this order. An empty value is sent as an empty header ("Name:").
    Headers headers;
    // Sent for POST and PUT (also when empty: Content-Length 0), and for DELETE when not empty.
    std::string body;
    // The whole exchange, connecting included.
    std::chrono::milliseconds timeout{30'000};
    // Never sent twice: libcurl retries a request on a reused connection that died before any
    // answer; such a request fails instead (with may_have_arrived set).
    bool at_most_once = false;
    // The body holds a secret: curl reads it from here instead of copying it into the request
    // it builds (and frees unwiped). The caller wipes it after the transfer (post_secret).
    bool secret_body = false;
};

struct HttpResponse {
    long status = 0;
    std::string url;         // final URL, after redirects
    std::string request_url; // the URL that was asked for
    long redirect_count = 0; // redirects followed
    Headers headers;         // every header of the final response, in order, as received
    std::vector<std::string> set_cookies; // every Set-Cookie value of the final response, in order
    std::string body;                     // decoded (gzip, deflate, br, zstd)

    // First value of a header, name compared case-insensitively.
    std::optional<std::string> header(std::string_view name) const;
};

struct HttpError {
    enum class Kind {
        Transport, // resolution, connection, TLS, time-out, malformed reply, too many redirects
        Status,    // a reply with status 400 or above
    };
    // What became of a transport failure's connection, for telling the trader.
    enum class Cause {
        Refused,    // nothing accepted the connection
        NotFound,   // the host name does not resolve
        Tls,        // the TLS handshake or the certificate failed
        Reset,      // the connection broke while sending or receiving
        TimedOut,   // the request's time ran out
        Closed,     // the server closed the connection without a (whole) answer
        Unreadable, // an answer that cannot be used: malformed, too large, too many redirects
        NotSent,    // the request could not be built or sent (a bad header, no handle)
        Other,
    };
    Kind kind = Kind::Transport;
    Cause cause = Cause::Other;
    // Transport: the request, or part of it, was written before the failure, so the server may
    // have acted on it.
    bool may_have_arrived = false;
    // Transport: curl's description. Status: the same text as client_text().
    std::string message;
    // Set for Status; `response.url` is the final URL, `response.body` the decoded body.
    HttpResponse response;

    // "HTTP {status} from {url}: {body}" for a status failure; the transport text otherwise.
    std::string reply_text() const;
    // The client's own description: "{url}: status code {status}", followed by
    // " (redirected from {first url})" when redirects were followed; the transport text otherwise.
    std::string client_text() const;
};

using HttpResult = Result<HttpResponse, HttpError>;

// The reason phrase of a status ("Bad Request" for 400); empty for a status without a common one.
std::string_view status_reason(long status);

struct HttpOptions {
    std::string user_agent{kUserAgent};
    long connect_timeout_ms = 30'000;
    long max_redirects = 5;
    // Larger answers are refused (a transport error) instead of being held in memory.
    std::size_t max_body_bytes = std::size_t{16} << 20;
    // PEM file of extra trusted CA certificates, added to the system store (tests).
    std::string extra_ca_file;
    // Upper bound of idle curl handles (each with its keep-alive connections) kept for reuse.
    std::size_t max_idle_handles = 8;
};

// Thread-safe: send() may be called from any number of threads at once.
class HttpClient {
public:
    explicit HttpClient(HttpOptions options = {});
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    HttpResult send(const HttpRequest& request) const;

    HttpResult get(std::string url, Headers headers) const;
    HttpResult post(std::string url, Headers headers, std::string body) const;
    // A POST whose body holds a secret (a login's password): the body is moved in, never copied,
    // handed to libcurl in place, and wiped once the transfer is over.
    HttpResult post_secret(std::string url, Headers headers, std::string&& body) const;
    HttpResult put(std::string url, Headers headers, std::string body) const;
    HttpResult del(std::string url, Headers headers) const;
    // The same, once only, with their own time-out (see HttpRequest::at_most_once).
    HttpResult post_once(std::string url, Headers headers, std::string body,
                         std::chrono::milliseconds timeout) const;
    HttpResult del_once(std::string url, Headers headers, std::chrono::milliseconds timeout) const;

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

} // namespace brisklot::net
