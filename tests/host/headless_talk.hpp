// A conversation with brisklot-gui --headless over its standard input and output, beside a
// brisklot-sim, for the tests that drive the real host against the simulators: commands out,
// replies filed by id, events kept in the order they came, the DXtrade simulator's control API.
#pragma once

#include "child_process.hpp"
#include "net/http_client.hpp"
#include "test_support.hpp"
#include "util/json.hpp"

#include <chrono>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace brisklot::test {

class HeadlessTalk : public ::testing::Test {
protected:
    // The simulator (a fresh process) with `args`; its port is kept for start_host.
    void start_sim(std::vector<std::string> args) {
        args.insert(args.begin(), BRISKLOT_SIM);
        m_sim = std::make_unique<ChildProcess>(args, std::map<std::string, std::string>{});
        auto port = m_sim->read_line();
        ASSERT_TRUE(port) << "the simulator did not report its port";
        m_port = *port;
        sim_base = "http://127.0.0.1:" + m_port;
    }
    // A host (a fresh process) on the configuration, `{port}` the simulator's.
    void start_host(std::string config) {
        config.replace(config.find("{port}"), 6, m_port);
        testing_support::write_file(m_appdata / "brisklot/config.toml", config);
        m_replies.clear();
        events.clear();
        std::vector<std::string> argv = host_prefix;
        argv.insert(argv.end(), {BRISKLOT_GUI_EXE, "--headless"});
        m_host = std::make_unique<ChildProcess>(
            argv, std::map<std::string, std::string>{{"APPDATA", m_appdata.path().string()},
                                                     {"BRISKLOT_KEYRING", "memory"}});
    }
    void TearDown() override {
        m_host.reset();
        m_sim.reset();
    }

    void send(int id, const std::string& cmd, const Json& args = Json::object()) {
        m_host->write(Json{{"id", id}, {"cmd", cmd}, {"args", args}}.dump() + "\n");
    }
    // The reply to `id`; events read on the way are kept.
    Json reply(int id, std::chrono::seconds within = std::chrono::seconds(40)) {
        auto deadline = std::chrono::steady_clock::now() + within;
        while (!m_replies.contains(id)) {
            auto message = next_message(deadline);
            if (!message)
                return Json();
            if (message->contains("event"))
                events.push_back(*message);
        }
        return m_replies[id];
    }
    // The next event of that name (events already read first).
    Json next_event(const std::string& name) {
        return next_event_where(name, [](const Json&) { return true; });
    }
    // The next event of that name whose payload satisfies `wanted`; others are passed over.
    template <class Predicate>
    Json next_event_where(const std::string& name, Predicate wanted,
                          std::chrono::seconds within = std::chrono::seconds(30)) {
        for (auto it = events.begin(); it != events.end(); ++it) {
            if ((*it)["event"] == name && wanted((*it)["payload"])) {
                Json e = *it;
                events.erase(events.begin(), it + 1);
                return e;
            }
        }
        events.clear();
        auto deadline = std::chrono::steady_clock::now() + within;
        while (auto message = next_message(deadline))
            if ((*message)["event"] == name && wanted((*message)["payload"]))
                return *message;
        return Json();
    }
    // The status of a lost session, in whichever words the connector said the loss.
    Json next_loss(std::chrono::seconds within = std::chrono::seconds(30)) {
        return next_event_where(
            "connection-status",
            [&](const Json& payload) {
                const auto status = payload["status"].get<std::string>();
                return status.starts_with("Connection lost: ") ||
                       status.starts_with("Connection to the platform lost");
            },
            within);
    }
    // The next line of the host before the deadline; replies are filed by id.
    std::optional<Json> next_message(std::chrono::steady_clock::time_point deadline) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return std::nullopt;
        auto line = m_host->read_line(left);
        if (!line)
            return std::nullopt;
        Json message = Json::parse(*line);
        if (message.contains("id") && message["id"].is_number_integer())
            m_replies[message["id"].get<int>()] = message;
        return message;
    }

    // A control request to the DXtrade simulator.
    Json sim(const std::string& name, const Json& body = Json::object(),
             net::Method method = net::Method::Post) {
        net::HttpRequest request;
        request.method = method;
        request.url = sim_base + "/__sim/" + name;
        request.headers = {{"Content-Type", "application/json"}};
        if (method == net::Method::Post)
            request.body = body.dump();
        auto answer = net::HttpClient().send(request);
        if (!answer.ok()) {
            ADD_FAILURE() << name << ": " << answer.error().reply_text();
            return Json();
        }
        return Json::parse(answer->body);
    }

    std::vector<Json> events;
    // Words put before the host's command line (a program that runs it as another user).
    std::vector<std::string> host_prefix;
    std::string sim_base;
    std::string m_port;
    std::map<int, Json> m_replies;
    testing_support::ScratchDir m_appdata;
    std::unique_ptr<ChildProcess> m_sim;
    std::unique_ptr<ChildProcess> m_host;
};

} // namespace brisklot::test
