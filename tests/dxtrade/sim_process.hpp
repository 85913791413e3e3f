// Runs `brisklot-sim dxtrade` for one test: started with --port 0, its port read from the first
// line of its standard output, its control API under /__sim/ reached over HTTP, killed at the
// end.
#pragma once

#include "dxtrade/connector.hpp"
#include "net/http_client.hpp"
#include "util/json.hpp"

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace brisklot::testing_sim {

class SimProcess {
public:
    explicit SimProcess(std::vector<std::string> extra_args = {}) {
        std::vector<std::string> args = {BRISKLOT_SIM, "dxtrade", "--port", "0"};
        args.insert(args.end(), extra_args.begin(), extra_args.end());
        int out[2];
        if (pipe(out) != 0)
            return;
        m_pid = fork();
        if (m_pid == 0) {
            dup2(out[1], 1);
            int null = open("/dev/null", O_WRONLY);
            dup2(null, 2);
            close(out[0]);
            close(out[1]);
            std::vector<char*> argv;
            for (auto& a : args)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(out[1]);
        FILE* in = fdopen(out[0], "r");
        char line[256] = {};
        if (in && fgets(line, sizeof line, in))
            m_port = std::atoi(line);
        m_stdout = in;
    }

    ~SimProcess() {
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            int status = 0;
            waitpid(m_pid, &status, 0);
        }
        if (m_stdout)
            fclose(m_stdout);
    }

    SimProcess(const SimProcess&) = delete;
    SimProcess& operator=(const SimProcess&) = delete;

    int port() const { return m_port; }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(m_port); }

    Json control(net::Method method, const std::string& name, const std::string& body = "") const {
        net::HttpRequest request;
        request.method = method;
        request.url = base() + "/__sim/" + name;
        request.headers = {{"Content-Type", "application/json"}};
        request.body = body;
        auto reply = m_http.send(request);
        if (!reply.ok()) {
            ADD_FAILURE() << "control " << name << ": " << reply.error().reply_text();
            return Json();
        }
        auto parsed = parse_json(reply->body);
        return parsed.ok() ? *parsed : Json();
    }

    Json post(const std::string& name, const Json& body) const {
        return control(net::Method::Post, name, body.dump());
    }

    // Requests received by the platform (control requests excluded), oldest first.
    Json requests() const { return control(net::Method::Get, "requests"); }
    void clear_requests() const { control(net::Method::Delete, "requests"); }

    // Requests whose path equals `path`.
    std::vector<Json> requests_to(const std::string& path) const {
        std::vector<Json> out;
        for (const auto& r : requests())
            if (r.value("path", "") == path)
                out.push_back(r);
        return out;
    }

    // The next answer(s) of `path` replaced.
    void respond(const std::string& path, int status, const std::string& body, int times = 1,
                 Json headers = Json::array()) const {
        post("respond", Json{{"path", path},
                             {"status", status},
                             {"body", body},
                             {"times", times},
                             {"headers", headers},
                             {"contentType", "application/json"}});
    }

private:
    pid_t m_pid = -1;
    int m_port = 0;
    FILE* m_stdout = nullptr;
    net::HttpClient m_http;
};

// Header names and values of a logged request, in order.
inline std::vector<std::pair<std::string, std::string>> logged_headers(const Json& request) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& h : request["headers"])
        out.emplace_back(h["name"].get<std::string>(), h["value"].get<std::string>());
    return out;
}

// The same without the transport's own headers (Host, User-Agent, Content-Length).
inline std::vector<std::pair<std::string, std::string>> caller_headers(const Json& request) {
    std::vector<std::pair<std::string, std::string>> out;
    for (auto& h : logged_headers(request))
        if (h.first != "Host" && h.first != "User-Agent" && h.first != "Content-Length")
            out.push_back(std::move(h));
    return out;
}

// Connect options that find a dead channel or a missing answer in a test's time, not a trader's.
inline dxtrade::ConnectOptions fast_options(std::string user = "trader",
                                            std::string password = "secret") {
    using namespace std::chrono_literals;
    dxtrade::ConnectOptions o;
    o.credentials = [user, password] {
        return Result<dxtrade::LoginCredentials>(dxtrade::LoginCredentials{user, password});
    };
    o.push.open_read_timeout = 300ms;
    o.push.phase_one = 1500ms;
    o.push.phase_two = 300ms;
    o.push.heartbeat = 200ms;
    o.switch_wait = 50ms;
    return o;
}

} // namespace brisklot::testing_sim
