// Test clients for the simulated DXtrade platform (see sim_client.hpp).
#include "sim_client.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http.hpp>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

namespace brisklot::sim::test {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

// Starts the simulator as a child process and talks to it over loopback with blocking HTTP
// requests, raw bytes and a websocket. The port the child prints is what the clients connect to,
// and login turns the cookies and the CSRF token into the headers that later requests and the push
// handshake need. In PushClient, frame is the one place that reads the socket: it passes each
// frame to split, which uses frame_pieces and appends to m_seen. wait_for walks m_seen with a
// cursor that only moves forward, so waits must follow the order of arrival.
SimProcess::SimProcess(std::vector<std::string> args) {
    int out[2];
    if (pipe(out) != 0)
        throw std::runtime_error("pipe failed");
    m_pid = fork();
    if (m_pid == 0) {
        dup2(out[1], STDOUT_FILENO);
        close(out[0]);
        close(out[1]);
        std::vector<std::string> all = {BRISKLOT_SIM, "dxtrade"};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : all)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        // Reached when execv fails. _exit leaves the parent's copied stdio buffers and exit
        // handlers alone, and the closed pipe lets the parent throw for the empty line.
        _exit(127);
    }
    // With this end still open in the parent, the read loop would never see the end of the pipe if
    // the child died before printing.
    close(out[1]);
    std::string line;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n')
        line.push_back(c);
    close(out[0]);
    if (line.empty())
        throw std::runtime_error("simulator printed no port");
    m_port = static_cast<unsigned short>(std::stoi(line));
}

SimProcess::~SimProcess() {
    // kill with -1 would signal every process the user may reach, so an unset pid is skipped;
    // waitpid then reaps the child.
    if (m_pid > 0) {
        kill(m_pid, SIGTERM);
        int status = 0;
        waitpid(m_pid, &status, 0);
    }
}

std::vector<std::string> HttpResult::all(const std::string& name) const {
    std::vector<std::string> out;
    for (const auto& [n, v] : headers)
        if (beast::iequals(n, name))
            out.push_back(v);
    return out;
}

HttpResult http_request(unsigned short port, const std::string& method, const std::string& target,
                        const std::string& body, const Headers& headers) {
    net::io_context io;
    beast::tcp_stream stream(io);
    stream.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
    http::request<http::string_body> req;
    req.method_string(method);
    req.target(target);
    req.version(11);
    req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
    // insert appends and keeps repeated names, where set would replace them. Host therefore stays
    // first, and prepare_payload adds Content-Length after the caller's headers, 0 for an empty
    // POST or PUT.
    for (const auto& [name, value] : headers)
        req.insert(name, value);
    req.body() = body;
    if (!body.empty() || method == "POST" || method == "PUT")
        req.prepare_payload();
    http::write(stream, req);
    beast::flat_buffer buffer;
    http::response<http::string_body> res;
    http::read(stream, buffer, res);
    HttpResult result;
    result.status = res.result_int();
    for (const auto& field : res.base())
        result.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    result.body = res.body();
    beast::error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_both, ec);
    return result;
}

std::string raw_exchange(unsigned short port, const std::string& bytes) {
    net::io_context io;
    tcp::socket socket(io);
    socket.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
    net::write(socket, net::buffer(bytes));
    std::string out;
    char buf[4096];
    timeval tv{5, 0};
    // The limit applies to each recv, so it starts again whenever bytes arrive; on timeout, error
    // or close the loop ends and returns what came so far.
    setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    for (;;) {
        ssize_t n = ::recv(socket.native_handle(), buf, sizeof buf, 0);
        if (n <= 0)
            break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

std::string WebLogin::cookie_header() const {
    std::string out;
    for (const auto& [k, v] : cookies) {
        if (!out.empty())
            out += "; ";
        out += k + "=" + v;
    }
    return out;
}

Headers WebLogin::api_headers() const {
    return {{"Content-Type", "application/json; charset=UTF-8"},
            {"Cookie", cookie_header()},
            {"X-CSRF-Token", csrf}};
}

namespace {

// Keeps the text before the first ';' and splits it at the first '=': "A=x=1; Path=/" stores A as
// "x=1". A later cookie of the same name replaces the earlier one.
void absorb(std::map<std::string, std::string>& cookies, const HttpResult& res) {
    for (const auto& line : res.all("Set-Cookie")) {
        auto first = line.substr(0, line.find(';'));
        auto eq = first.find('=');
        if (eq != std::string::npos)
            cookies[first.substr(0, eq)] = first.substr(eq + 1);
    }
}

} // namespace

WebLogin login(unsigned short port, const std::string& user, const std::string& password) {
    WebLogin out;
    auto page = http_request(port, "GET", "/");
    absorb(out.cookies, page);
    auto at = page.body.find("name=\"csrf\"");
    if (at != std::string::npos) {
        auto content = page.body.find("content=\"", at);
        if (content != std::string::npos) {
            // Skips the nine characters of content=" so that the token runs up to the next quote;
            // without the tag csrf stays empty.
            content += 9;
            out.csrf = page.body.substr(content, page.body.find('"', content) - content);
        }
    }
    Json credentials = {{"password", password}, {"username", user}};
    auto res = http_request(
        port, "POST", "/api/auth/login", credentials.dump(),
        {{"Content-Type", "application/json; charset=UTF-8"}, {"Cookie", out.cookie_header()}});
    absorb(out.cookies, res);
    return out;
}

PushClient::PushClient(unsigned short port, const std::string& cookie_header) : m_ws(m_io) {
    beast::get_lowest_layer(m_ws).connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
    m_ws.set_option(
        websocket::stream_base::decorator([cookie_header](websocket::request_type& req) {
            if (!cookie_header.empty())
                req.set(http::field::cookie, cookie_header);
        }));
    std::string target =
        "/client/connector?X-Atmosphere-tracking-id=0&X-Atmosphere-Framework=2.3.2-javascript"
        "&X-Atmosphere-Transport=websocket&X-Atmosphere-TrackMessageSize=true";
    m_ws.handshake("127.0.0.1:" + std::to_string(port), target);
}

PushClient::~PushClient() {
    beast::error_code ec;
    // Closing the socket ends a pending read, and running the context lets its handler finish
    // while the members it writes still exist.
    beast::get_lowest_layer(m_ws).socket().close(ec);
    m_io.run_for(std::chrono::milliseconds(100));
}

std::optional<std::string> PushClient::frame(std::chrono::milliseconds timeout) {
    if (m_closed)
        return std::nullopt;
    // A websocket stream allows one read at a time. After a timeout the read stays pending, and
    // the next call waits for that one instead of starting another.
    if (!m_pending) {
        m_pending = true;
        m_done = false;
        m_ws.async_read(m_buffer, [this](beast::error_code ec, std::size_t) {
            m_ec = ec;
            m_done = true;
        });
    }
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!m_done && std::chrono::steady_clock::now() < deadline) {
        // A context that ran out of work is stopped, and run_one_for would return at once without
        // this. One frame can take several handlers, hence the loop on m_done.
        m_io.restart();
        m_io.run_one_for(deadline - std::chrono::steady_clock::now());
    }
    if (!m_done)
        return std::nullopt;
    m_pending = false;
    if (m_ec) {
        m_closed = true;
        return std::nullopt;
    }
    std::string text = beast::buffers_to_string(m_buffer.data());
    // Without this the next frame would be appended to this one.
    m_buffer.consume(m_buffer.size());
    split(text);
    return text;
}

void PushClient::split(const std::string& frame) {
    for (const auto& piece : frame_pieces(frame)) {
        if (piece.size() == 36 &&
            piece.find_first_not_of("0123456789abcdefABCDEF-") == std::string::npos) {
            m_tracking_id = piece;
            continue;
        }
        Json message = Json::parse(piece, nullptr, false);
        if (message.is_discarded() || !message.is_object()) {
            m_seen.push_back({"<unreadable>", nullptr, piece});
            continue;
        }
        m_seen.push_back({message.value("type", ""), message.value("accountId", Json()),
                          message.value("body", Json())});
    }
}

PushMessage PushClient::wait_for(const std::string& type, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Messages already split are searched before the deadline is checked, so one that came in
        // the last frame still counts. Skipped messages are not searched again.
        while (m_cursor < m_seen.size()) {
            const PushMessage& message = m_seen[m_cursor++];
            if (message.type == type)
                return message;
        }
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline || m_closed) {
            ADD_FAILURE() << "no " << type << " message arrived";
            return {};
        }
        frame(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now));
    }
}

std::vector<std::string> frame_pieces(const std::string& frame) {
    std::vector<std::string> raw;
    std::size_t start = 0;
    for (;;) {
        auto bar = frame.find('|', start);
        raw.push_back(frame.substr(start, bar - start));
        if (bar == std::string::npos)
            break;
        start = bar + 1;
    }
    std::vector<std::string> out;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        const auto& piece = raw[i];
        if (piece.empty())
            continue;
        // A piece of digits alone is the length of the piece after it: "5|hello|2|{}" gives hello
        // and {}. Text without a length passes through unchecked.
        if (piece.find_first_not_of("0123456789") == std::string::npos) {
            EXPECT_LT(i + 1, raw.size()) << "length without a message in " << frame;
            if (i + 1 < raw.size()) {
                EXPECT_EQ(std::stoul(piece), raw[i + 1].size()) << "wrong length in " << frame;
            }
            continue;
        }
        out.push_back(piece);
    }
    return out;
}

} // namespace brisklot::sim::test
