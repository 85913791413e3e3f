// libcurl behind HttpClient. Each request borrows an easy handle from a LIFO pool: an easy handle
// keeps its own keep-alive connections, so the most recently used (warmest) handle is taken
// first and sequential calls ride one connection. Connections themselves are not put in a curl
// share, because libcurl does not support sharing one connection cache between threads; DNS
// results and TLS session tickets are shared (thread-safe with locks), so even a cold handle
// resumes the TLS session, and the trusted certificates are parsed once per client. HTTP/1.1 is
// used so the headers go out exactly as the caller ordered.
#include "http_client.hpp"

#include "util/c_handle.hpp"
#include "util/wipe.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <curl/curl.h>
#include <fmt/format.h>
#include <mutex>
#include <new>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace brisklot::net {

namespace {

using EasyHandle = CHandle<CURL, curl_easy_cleanup>;
using ShareHandle = CHandle<CURLSH, curl_share_cleanup>;
using Slist = CHandle<curl_slist, curl_slist_free_all>;

void global_init() {
    static std::once_flag once;
    // Never cleaned up: the library lives as long as the process.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// A header line curl would send verbatim: a name of token characters, a value without line
// breaks or NUL.
std::optional<std::string> check_header(const Header& header) {
    if (header.first.empty())
        return "empty header name";
    if (!is_header_name(header.first))
        return fmt::format("invalid character in header name {:?}", header.first);
    if (!is_clean_header_value(header.second))
        return fmt::format("invalid character in the value of header {}", header.first);
    return std::nullopt;
}

bool has_header(const Headers& headers, std::string_view name) {
    for (const auto& [key, value] : headers)
        if (iequals(key, name))
            return true;
    return false;
}

struct Transfer {
    HttpResponse response;
    std::size_t max_body = 0;
    bool too_large = false;
    // The body of an at-most-once or secret request, read by curl through on_read.
    std::string_view upload;
    std::size_t uploaded = 0;
};

size_t on_read(char* buffer, size_t size, size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    std::size_t n = std::min(size * count, transfer->upload.size() - transfer->uploaded);
    std::memcpy(buffer, transfer->upload.data() + transfer->uploaded, n);
    transfer->uploaded += n;
    return n;
}

// curl asks to rewind only to send the request again (a retry on a fresh connection): refused.
int refuse_rewind(void*, curl_off_t, int) {
    return CURL_SEEKFUNC_CANTSEEK;
}

// A retry of a request that may be sent again reads its body from the start.
int rewind_upload(void* user, curl_off_t offset, int origin) {
    if (offset != 0 || origin != SEEK_SET)
        return CURL_SEEKFUNC_CANTSEEK;
    static_cast<Transfer*>(user)->uploaded = 0;
    return CURL_SEEKFUNC_OK;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    // No answer the platform gives is this large: refuse it rather than hold it all.
    if (transfer->response.body.size() + size * count > transfer->max_body) {
        transfer->too_large = true;
        return 0;
    }
    // An exception must not cross libcurl's C frames: out of memory ends this transfer only.
    try {
        transfer->response.body.append(data, size * count);
    } catch (const std::bad_alloc&) {
        return 0;
    }
    return size * count;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    std::string_view line(data, size * count);
    HeaderLine parsed = read_header_line(line);
    if (parsed.kind == HeaderLine::Kind::Status) {
        // A new response starts (after a redirect or an interim 1xx): only the last one counts.
        transfer->response.headers.clear();
        transfer->response.set_cookies.clear();
        return line.size();
    }
    if (parsed.kind == HeaderLine::Kind::Other)
        return line.size(); // the blank line ending the head, or a malformed line
    try {
        if (iequals(parsed.name, "set-cookie"))
            transfer->response.set_cookies.emplace_back(parsed.value);
        transfer->response.headers.emplace_back(std::string(parsed.name),
                                                std::string(parsed.value));
    } catch (const std::bad_alloc&) {
        return 0;
    }
    return line.size();
}

using TrustStore = CHandle<X509_STORE, X509_STORE_free>;

// Every TLS connection of the client verifies against one store, parsed once: letting curl load
// the CA bundle per handle costs a cold handle far more than its TCP and TLS handshakes.
CURLcode use_trust_store(CURL*, void* ssl_ctx, void* user) {
    auto* store = static_cast<X509_STORE*>(user);
    SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), store);
    return CURLE_OK;
}

} // namespace

std::string_view method_name(Method method) {
    switch (method) {
    case Method::Get:
        return "GET";
    case Method::Post:
        return "POST";
    case Method::Put:
        return "PUT";
    case Method::Delete:
        return "DELETE";
    }
    return "GET";
}

std::optional<std::string> HttpResponse::header(std::string_view name) const {
    for (const auto& [key, value] : headers)
        if (iequals(key, name))
            return value;
    return std::nullopt;
}

std::string_view status_reason(long status) {
    switch (status) {
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 408:
        return "Request Timeout";
    case 409:
        return "Conflict";
    case 410:
        return "Gone";
    case 413:
        return "Content Too Large";
    case 415:
        return "Unsupported Media Type";
    case 422:
        return "Unprocessable Content";
    case 429:
        return "Too Many Requests";
    case 500:
        return "Internal Server Error";
    case 501:
        return "Not Implemented";
    case 502:
        return "Bad Gateway";
    case 503:
        return "Service Unavailable";
    case 504:
        return "Gateway Timeout";
    default:
        return {};
    }
}

namespace {

HttpError::Cause cause_of(CURLcode code) {
    using Cause = HttpError::Cause;
    switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
        return Cause::NotFound;
    case CURLE_COULDNT_CONNECT:
        return Cause::Refused;
    case CURLE_OPERATION_TIMEDOUT:
        return Cause::TimedOut;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        return Cause::Tls;
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
        return Cause::Reset;
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_SEND_FAIL_REWIND:
        return Cause::Closed;
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_TOO_MANY_REDIRECTS:
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
        return Cause::Unreadable;
    default:
        return Cause::Other;
    }
}

} // namespace

std::string HttpError::reply_text() const {
    if (kind == Kind::Transport)
        return message;
    return fmt::format("HTTP {} from {}: {}", response.status, response.url, response.body);
}

std::string HttpError::client_text() const {
    if (kind == Kind::Transport)
        return message;
    std::string text = fmt::format("{}: status code {}", response.url, response.status);
    if (response.redirect_count > 0)
        text += fmt::format(" (redirected from {})", response.request_url);
    return text;
}

struct HttpClient::Impl {
    HttpOptions options;
    // The system's trusted certificates plus options.extra_ca_file; trust_error when unusable.
    TrustStore trust;
    std::string trust_error;
    // Declared before the share: curl_share_cleanup still takes its lock.
    std::array<std::mutex, CURL_LOCK_DATA_LAST> share_locks;
    ShareHandle share;
    std::mutex pool_mutex;
    std::vector<EasyHandle> idle; // back = most recently used

    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
        static_cast<Impl*>(user)->share_locks[data].lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* user) {
        static_cast<Impl*>(user)->share_locks[data].unlock();
    }

    EasyHandle acquire() {
        {
            std::lock_guard guard(pool_mutex);
            if (!idle.empty()) {
                EasyHandle handle = std::move(idle.back());
                idle.pop_back();
                return handle;
            }
        }
        EasyHandle handle(curl_easy_init());
        // The share survives curl_easy_reset, so it is attached once.
        if (handle && share)
            curl_easy_setopt(handle.get(), CURLOPT_SHARE, share.get());
        return handle;
    }

    void release(EasyHandle handle) {
        std::lock_guard guard(pool_mutex);
        if (idle.size() < options.max_idle_handles)
            idle.push_back(std::move(handle));
    }
};

HttpClient::HttpClient(HttpOptions options) : m_impl(std::make_unique<Impl>()) {
    global_init();
    m_impl->options = std::move(options);
    m_impl->trust.reset(X509_STORE_new());
    if (!m_impl->trust || X509_STORE_set_default_paths(m_impl->trust.get()) != 1) {
        m_impl->trust_error = "Failed to load the system's trusted certificates";
    } else if (const std::string& extra = m_impl->options.extra_ca_file;
               !extra.empty() && X509_STORE_load_file(m_impl->trust.get(), extra.c_str()) != 1) {
        m_impl->trust_error = fmt::format("Failed to load CA file {}", extra);
    }
    m_impl->share.reset(curl_share_init());
    if (CURLSH* share = m_impl->share.get()) {
        curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Impl::lock);
        curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Impl::unlock);
        curl_share_setopt(share, CURLSHOPT_USERDATA, m_impl.get());
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }
}

HttpClient::~HttpClient() {
    // Handles first: they refer to the share.
    m_impl->idle.clear();
}

HttpResult HttpClient::send(const HttpRequest& request) const {
    auto transport = [&](std::string message,
                         HttpError::Cause cause = HttpError::Cause::NotSent) -> HttpResult {
        HttpError error;
        error.kind = HttpError::Kind::Transport;
        error.cause = cause;
        error.message = std::move(message);
        error.response.request_url = request.url;
        return Err(std::move(error));
    };

    // Caller headers in order, then removals of what curl would add by itself.
    Slist list;
    auto append = [&](const std::string& line) {
        curl_slist* next = curl_slist_append(list.get(), line.c_str());
        if (!next)
            return false;
        list.release();
        list.reset(next);
        return true;
    };
    for (const Header& header : request.headers) {
        if (auto problem = check_header(header))
            return transport(fmt::format("Invalid request header: {}", *problem));
        // curl drops "Name:" (it means: remove) but sends "Name;" as an empty header.
        std::string line =
            header.second.empty() ? header.first + ";" : header.first + ": " + header.second;
        if (!append(line))
            return transport("Out of memory");
    }
    if (!m_impl->trust_error.empty())
        return transport(m_impl->trust_error);
    for (std::string_view name : {"Accept", "Expect", "Content-Type"})
        if (!has_header(request.headers, name) && !append(std::string(name) + ":"))
            return transport("Out of memory");

    EasyHandle handle = m_impl->acquire();
    if (!handle)
        return transport("Failed to create a curl handle");
    CURL* curl = handle.get();
    curl_easy_reset(curl);

    const HttpOptions& options = m_impl->options;
    std::array<char, CURL_ERROR_SIZE> error_buffer{};
    Transfer transfer;
    transfer.max_body = options.max_body_bytes;
    transfer.response.request_url = request.url;

    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buffer.data());
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    // A session that began encrypted never follows a redirect to plain HTTP.
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR,
                     request.url.starts_with("https://") ? "https" : "http,https");
    curl_easy_setopt(curl, CURLOPT_USERAGENT, options.user_agent.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list.get());
    // Enables decoding of every encoding curl knows; a caller's own Accept-Encoding header
    // replaces the one curl would send, and decoding stays on.
    curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, options.connect_timeout_ms);
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, options.max_redirects);
    // No proxy, whatever the environment says.
    curl_easy_setopt(curl, CURLOPT_PROXY, "");
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(curl, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(curl, CURLOPT_CA_CACHE_TIMEOUT, 0L);
    curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, &use_trust_store);
    curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, m_impl->trust.get());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);

    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, long(request.timeout.count()));
    auto set_body = [&] {
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(request.body.size()));
        if (request.at_most_once || request.secret_body) {
            // Read through a callback: at most once, it cannot rewind, so curl cannot send it
            // again; a secret is not copied into the request text curl builds and frees.
            transfer.upload = request.body;
            curl_easy_setopt(curl, CURLOPT_POST, 1L);
            curl_easy_setopt(curl, CURLOPT_READFUNCTION, &on_read);
            curl_easy_setopt(curl, CURLOPT_READDATA, &transfer);
            curl_easy_setopt(curl, CURLOPT_SEEKFUNCTION,
                             request.at_most_once ? &refuse_rewind : &rewind_upload);
            curl_easy_setopt(curl, CURLOPT_SEEKDATA, &transfer);
        } else {
            curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
        }
    };
    switch (request.method) {
    case Method::Get:
        curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
        break;
    case Method::Post:
        set_body();
        break;
    case Method::Put:
        set_body();
        curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, "PUT");
        break;
    case Method::Delete:
        if (!request.body.empty())
            set_body();
        curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, "DELETE");
        break;
    }
    // Without a body there is nothing whose rewind could be refused: such a request takes a
    // connection of its own, and curl retries only on reused ones.
    if (request.at_most_once && request.body.empty())
        curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, 1L);

    CURLcode code = curl_easy_perform(curl);

    char* effective_url = nullptr;
    if (curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &effective_url) == CURLE_OK &&
        effective_url)
        transfer.response.url = effective_url;
    else
        transfer.response.url = request.url;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &transfer.response.status);
    curl_easy_getinfo(curl, CURLINFO_REDIRECT_COUNT, &transfer.response.redirect_count);
    curl_off_t pretransfer = 0;
    long request_size = 0;
    curl_easy_getinfo(curl, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
    curl_easy_getinfo(curl, CURLINFO_REQUEST_SIZE, &request_size);
    const bool may_have_arrived = pretransfer > 0 || request_size > 0;
    // The system's word on a broken connection: a reset tells itself apart from a close.
    long os_errno = 0;
    curl_easy_getinfo(curl, CURLINFO_OS_ERRNO, &os_errno);
    // The handle keeps pointers into this call's buffers: clear them before it goes back.
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
    m_impl->release(std::move(handle));

    if (transfer.too_large) {
        const std::size_t limit = options.max_body_bytes;
        return transport(fmt::format("The answer from {} is larger than {}", request.url,
                                     limit % (1 << 20) == 0 ? fmt::format("{} MiB", limit >> 20)
                                                            : fmt::format("{} bytes", limit)),
                         HttpError::Cause::Unreadable);
    }
    if (code != CURLE_OK) {
        std::string detail = error_buffer[0] ? std::string(error_buffer.data())
                                             : std::string(curl_easy_strerror(code));
        if (code == CURLE_SEND_FAIL_REWIND)
            detail = "the connection closed without an answer";
        HttpError error;
        error.kind = HttpError::Kind::Transport;
        error.cause =
            os_errno == ECONNRESET || os_errno == EPIPE ? HttpError::Cause::Reset : cause_of(code);
        error.message = std::move(detail);
        error.response.request_url = request.url;
        error.may_have_arrived = may_have_arrived;
        return Err(std::move(error));
    }
    if (transfer.response.status >= 400) {
        HttpError error;
        error.kind = HttpError::Kind::Status;
        error.response = std::move(transfer.response);
        error.message = error.client_text();
        return Err(std::move(error));
    }
    return std::move(transfer.response);
}

HttpResult HttpClient::get(std::string url, Headers headers) const {
    return send({Method::Get, std::move(url), std::move(headers), {}});
}

HttpResult HttpClient::post(std::string url, Headers headers, std::string body) const {
    return send({Method::Post, std::move(url), std::move(headers), std::move(body)});
}

HttpResult HttpClient::post_secret(std::string url, Headers headers, std::string&& body) const {
    HttpRequest request{Method::Post, std::move(url), std::move(headers), std::move(body)};
    request.secret_body = true;
    HttpResult result = send(request);
    wipe(request.body);
    return result;
}

HttpResult HttpClient::put(std::string url, Headers headers, std::string body) const {
    return send({Method::Put, std::move(url), std::move(headers), std::move(body)});
}

HttpResult HttpClient::del(std::string url, Headers headers) const {
    return send({Method::Delete, std::move(url), std::move(headers), {}});
}

HttpResult HttpClient::post_once(std::string url, Headers headers, std::string body,
                                 std::chrono::milliseconds timeout) const {
    return send({Method::Post, std::move(url), std::move(headers), std::move(body), timeout, true});
}

HttpResult HttpClient::del_once(std::string url, Headers headers,
                                std::chrono::milliseconds timeout) const {
    return send({Method::Delete, std::move(url), std::move(headers), {}, timeout, true});
}

} // namespace brisklot::net
