// The simulated TWS gateway run inside the test process, optionally scripted (see
// sim/tws/gateway.hpp), recording every request it receives.
#pragma once

#include "tws/gateway.hpp"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

namespace brisklot::testing_support {

// Starts the gateway in the constructor and stops it in the destructor. Requests arrive on the
// gateway's threads and are stored under a mutex, so a test can call received() while the gateway
// is running.
class RecordingGateway {
public:
    explicit RecordingGateway(const std::string& script = {}, sim::TwsGatewayOptions options = {}) {
        if (!script.empty()) {
            // The pid separates test processes running at once, and the counter separates gateways
            // within one process.
            m_script_file = std::filesystem::temp_directory_path() /
                            ("brisklot-tws-script-" + std::to_string(::getpid()) + "-" +
                             std::to_string(s_counter++) + ".txt");
            // The temporary stream closes at the end of this statement, so the script is fully
            // written before the gateway is given its path.
            std::ofstream(m_script_file) << script;
            options.script_path = m_script_file.string();
        }
        m_gateway = std::make_unique<sim::TwsGateway>(options);
        // Set before start() so that the first request is recorded too. The payload is copied
        // because the view is only borrowed.
        m_gateway->set_request_observer([this](int id, std::string_view payload) {
            std::lock_guard lock(m_mutex);
            m_requests.emplace_back(id, std::string(payload));
        });
        auto port = m_gateway->start();
        EXPECT_TRUE(port.ok()) << (port.ok() ? "" : port.error());
        // A failed start marks the test as failed but does not end it; port() then returns 0.
        m_port = port.ok() ? *port : 0;
    }
    // The gateway's threads call the observer until stopped: stop before the members go.
    ~RecordingGateway() {
        m_gateway->stop();
        if (!m_script_file.empty())
            std::filesystem::remove(m_script_file);
    }
    // The observer holds this object's address, which a copy would not update.
    RecordingGateway(const RecordingGateway&) = delete;
    RecordingGateway& operator=(const RecordingGateway&) = delete;

    std::uint16_t port() const { return m_port; }
    sim::TwsGateway& gateway() { return *m_gateway; }

    // Payloads of the requests received with this message id, as field lists.
    std::vector<tws::Fields> received(int msg_id) {
        std::lock_guard lock(m_mutex);
        // Keeps arrival order; empty when no request had this id.
        std::vector<tws::Fields> out;
        for (const auto& [id, payload] : m_requests) {
            if (id != msg_id)
                continue;
            tws::Fields fields;
            tws::FieldReader r(payload);
            while (!r.at_end())
                fields.emplace_back(r.view());
            out.push_back(std::move(fields));
        }
        return out;
    }

private:
    static inline int s_counter = 0;
    std::filesystem::path m_script_file;
    std::unique_ptr<sim::TwsGateway> m_gateway;
    std::uint16_t m_port = 0;
    // Guards m_requests, which the observer appends to while received() reads.
    std::mutex m_mutex;
    std::vector<std::pair<int, std::string>> m_requests;
};

} // namespace brisklot::testing_support
