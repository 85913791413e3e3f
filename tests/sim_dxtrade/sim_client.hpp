// Test clients for the simulated DXtrade platform: the simulator as a child process, a plain
// Beast HTTP client and a push-channel client that splits size-tracked frames.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace brisklot::sim::test {

using Json = nlohmann::json;
using Headers = std::vector<std::pair<std::string, std::string>>;

// brisklot-sim dxtrade started with the given arguments; killed when destroyed.
class SimProcess {
public:
    explicit SimProcess(std::vector<std::string> args);
    ~SimProcess();
    SimProcess(const SimProcess&) = delete;
    SimProcess& operator=(const SimProcess&) = delete;

    unsigned short port() const { return m_port; }

private:
    pid_t m_pid = -1;
    unsigned short m_port = 0;
};

struct HttpResult {
    unsigned status = 0;
    Headers headers;
    std::string body;

    std::vector<std::string> all(const std::string& name) const;
    Json json() const { return Json::parse(body); }
};

// One request on a fresh connection; headers are sent in the given order.
HttpResult http_request(unsigned short port, const std::string& method, const std::string& target,
                        const std::string& body = "", const Headers& headers = {});

// Raw bytes to the server, everything it answers until it closes (or 5 s pass).
std::string raw_exchange(unsigned short port, const std::string& bytes);

// A logged-in web session: cookies from the page and the login, and the CSRF token.
struct WebLogin {
    std::map<std::string, std::string> cookies;
    std::string csrf;

    std::string cookie_header() const;
    Headers api_headers() const; // Content-Type, Cookie and X-CSRF-Token
};
WebLogin login(unsigned short port, const std::string& user = "trader",
               const std::string& password = "secret");

struct PushMessage {
    std::string type;
    Json account_id;
    Json body;
};

class PushClient {
public:
    PushClient(unsigned short port, const std::string& cookie_header);
    ~PushClient();

    // Next text frame, or none when nothing arrives in time (the read stays pending).
    std::optional<std::string> frame(std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // Messages until one of `type` arrives; fails the test when it does not.
    PushMessage wait_for(const std::string& type,
                         std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // Every message seen so far, in order (frames are split as they arrive).
    const std::vector<PushMessage>& seen() const { return m_seen; }
    std::string tracking_id() const { return m_tracking_id; }
    bool closed() const { return m_closed; }

private:
    void split(const std::string& frame);

    boost::asio::io_context m_io;
    boost::beast::websocket::stream<boost::beast::tcp_stream> m_ws;
    boost::beast::flat_buffer m_buffer;
    bool m_pending = false;
    bool m_done = false;
    bool m_closed = false;
    boost::beast::error_code m_ec;
    std::vector<PushMessage> m_seen;
    std::size_t m_cursor = 0;
    std::string m_tracking_id;
};

// Splits a frame as the connector does, checking each length against the piece after it.
// Returns the pieces (lengths dropped); fails the test on a length that does not match.
std::vector<std::string> frame_pieces(const std::string& frame);

} // namespace brisklot::sim::test
