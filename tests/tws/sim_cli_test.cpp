// brisklot-sim tws as a process: the port on the first stdout line, the options (accounts,
// server version, script, echo of received requests, live mode, quote rate, market-data
// entitlement), driven by our Client.
#include "tws/client.hpp"

#include <algorithm>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <mutex>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// Runs the simulator as a real child process and checks it from both sides: through a Client
// connected over loopback, and through the lines it prints to stdout. A reader thread splits the
// child's output into lines and queues them under a mutex, and the tests take them from that queue
// with a time limit. The constructor takes the first line as the port, so a test can connect as
// soon as the object exists. Reading is destructive, so echoed requests have to be asked for in
// the order they were sent.
extern char** environ;

namespace brisklot::tws {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

// The simulator as a child process; stdout lines are collected by a reader thread.
class SimProcess {
public:
    explicit SimProcess(std::vector<std::string> args) {
        // The program path goes in front as the child's argv[0]. This must happen before the
        // pointers below are taken, since an insert can move the strings they point into.
        args.insert(args.begin(), {BRISKLOT_SIM, "tws"});
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        // posix_spawn finds the end of the argument list by this null pointer.
        argv.push_back(nullptr);
        int out[2];
        EXPECT_EQ(::pipe(out), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The child's stdout becomes the write end of the pipe, while its stderr stays that of the
        // test.
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        EXPECT_EQ(posix_spawn(&m_pid, BRISKLOT_SIM, &actions, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        // The read loop ends only when every write end of the pipe is closed, which is why the
        // parent gives up its own copy before this thread starts.
        m_reader = std::thread([this, fd = out[0]] {
            std::string partial;
            char buf[4096];
            ssize_t n;
            while ((n = ::read(fd, buf, sizeof buf)) > 0) {
                // A read can stop in the middle of a line or bring several at once. If "recv 71|2"
                // arrives first and "|55|\n" next, the first part waits here and one whole line is
                // queued. Text left without a newline at the end is dropped.
                partial.append(buf, static_cast<std::size_t>(n));
                std::size_t nl;
                while ((nl = partial.find('\n')) != std::string::npos) {
                    {
                        std::lock_guard lock(m_mutex);
                        m_lines.push_back(partial.substr(0, nl));
                    }
                    m_ready.notify_all();
                    partial.erase(0, nl + 1);
                }
            }
            ::close(fd);
            // Set under the lock so that a waiter cannot miss it between testing its condition and
            // going to sleep.
            std::lock_guard lock(m_mutex);
            m_closed = true;
            m_ready.notify_all();
        });
        auto first = next_line();
        // Port 0 stands for a child that ended or stayed silent before its first line.
        m_port = first ? static_cast<std::uint16_t>(std::stoi(*first)) : 0;
    }
    // The order matters: the child's exit closes the pipe, which ends the reader's loop, so a join
    // before the kill would block.
    ~SimProcess() {
        ::kill(m_pid, SIGTERM);
        int status = 0;
        ::waitpid(m_pid, &status, 0);
        m_reader.join();
    }
    std::uint16_t port() const { return m_port; }

    // Waits up to 20 s for a line. Lines queued before the child closed its output are still
    // handed out; nullopt means a timeout, or closed and drained.
    std::optional<std::string> next_line() {
        std::unique_lock lock(m_mutex);
        m_ready.wait_for(lock, 20s, [&] { return !m_lines.empty() || m_closed; });
        if (m_lines.empty())
            return std::nullopt;
        auto line = m_lines.front();
        m_lines.pop_front();
        return line;
    }
    // The next echoed request with this message id.
    std::optional<std::string> next_request(int msg_id) {
        // The closing bar keeps ids apart: "recv 7|" does not match "recv 71|2|55|". Lines that do
        // not match are discarded, and each one read starts a new 20 s wait.
        auto prefix = "recv " + std::to_string(msg_id) + "|";
        while (auto line = next_line())
            if (line->rfind(prefix, 0) == 0)
                return line;
        return std::nullopt;
    }

private:
    pid_t m_pid = 0;
    std::uint16_t m_port = 0;
    std::thread m_reader;
    std::mutex m_mutex;
    std::condition_variable m_ready;
    std::deque<std::string> m_lines;
    bool m_closed = false;
};

TEST(TwsSimCli, ServesAccountsAndEchoesRequests) {
    SimProcess sim({"--port", "0", "--accounts", "DU900,U901,DU902", "--echo"});
    ASSERT_NE(sim.port(), 0);
    auto client = Client::connect("127.0.0.1", sim.port(), 55);
    ASSERT_TRUE(client.ok()) << client.error().text;
    EXPECT_EQ((*client)->server_version(), 176);
    EXPECT_EQ((*client)->startup_accounts(), (std::vector<std::string>{"DU900", "U901", "DU902"}));
    // The last field of START_API is empty, hence the bar at the end.
    EXPECT_EQ(sim.next_request(71), "recv 71|2|55|");

    Order order;
    order.action = "SELL";
    order.total_quantity = 50;
    order.order_type = "LMT";
    order.lmt_price = 187.25;
    order.tif = "GTC";
    order.account = "DU900";
    auto id = (*client)->place_order(stock_contract("AAPL"), order);
    ASSERT_TRUE(id.ok());
    auto line = sim.next_request(3);
    ASSERT_TRUE(line);
    std::string expected = "recv ";
    auto fields = encode_place_order(*id, stock_contract("AAPL"), order);
    // Bars go between fields only, so the first follows "recv " directly and empty fields show up
    // as adjacent bars.
    for (std::size_t i = 0; i < fields.size(); ++i)
        expected += (i ? "|" : "") + fields[i];
    EXPECT_EQ(*line, expected);
}

TEST(TwsSimCli, ScriptAndServerVersionOptions) {
    // The process id keeps test processes running at the same time from sharing a script.
    auto script = std::filesystem::temp_directory_path() /
                  ("tws-cli-script-" + std::to_string(::getpid()) + ".txt");
    // The temporary stream is destroyed at the end of this statement, so the script is flushed and
    // closed before the simulator opens it.
    std::ofstream(script) << "handshake\n"
                             "send 4|2|-1|326|Unable to connect as the client id is already in "
                             "use. Retry with a unique client id.|\n"
                             "drop\n";
    {
        SimProcess sim({"--port", "0", "--script", script.string()});
        auto client = Client::connect("127.0.0.1", sim.port(), 1);
        ASSERT_FALSE(client.ok());
        EXPECT_THAT(client.error().text, HasSubstr("TWS error 326"));
        EXPECT_EQ(client.error().kind, ClientError::Kind::IdInUse);
    }
    std::filesystem::remove(script);
    // 170 is below the 176 the client asks for, so the connection closes during the handshake.
    SimProcess old({"--port", "0", "--server-version", "170"});
    auto client = Client::connect("127.0.0.1", old.port(), 1);
    ASSERT_FALSE(client.ok());
    EXPECT_THAT(client.error().text, HasSubstr("fill whole buffer"));
}

TEST(TwsSimCli, LiveModeMovesPnl) {
    SimProcess sim({"--port", "0", "--live"});
    auto client = Client::connect("127.0.0.1", sim.port(), 3);
    ASSERT_TRUE(client.ok()) << client.error().text;
    auto pnl = (*client)->pnl("DU111", "");
    ASSERT_TRUE(pnl.ok());
    std::vector<double> unrealized;
    for (int i = 0; i < 4; ++i) {
        auto update = pnl->next_for(20s);
        ASSERT_TRUE(update) << pnl->error();
        unrealized.push_back(update->unrealized_pnl.value_or(0));
    }
    // Prices walk every second, so the figures do not all stay where they started.
    EXPECT_TRUE(std::any_of(unrealized.begin(), unrealized.end(),
                            [&](double u) { return u != unrealized.front(); }));
}

// An account without live market data on a gateway stepping every 50 ms: the live request is
// refused, the delayed one streams moving delayed quotes.
TEST(TwsSimCli, LiveDelayedQuotesAtTheChosenRate) {
    SimProcess sim({"--port", "0", "--live", "--quote-ms", "50", "--market-data", "delayed"});
    auto client = Client::connect("127.0.0.1", sim.port(), 4);
    ASSERT_TRUE(client.ok()) << client.error().text;
    auto stream = (*client)->market_data();
    ASSERT_TRUE(stream.ok());
    ASSERT_TRUE((*client)->request_market_data(stock_contract("SPY")).ok());
    auto refused = stream->next_for(20s);
    ASSERT_TRUE(refused);
    EXPECT_EQ(std::get<ErrorMessage>(*refused).code, 354);
    // Must come before the second request, which would otherwise be refused like the first.
    ASSERT_TRUE((*client)->request_market_data_type(market_data_type::kDelayed).ok());
    ASSERT_TRUE((*client)->request_market_data(stock_contract("SPY")).ok());
    std::vector<double> lasts;
    // Only delayed last prices count towards the 20; notices, bids and asks pass by. At one per 50
    // ms step that is about a second of quotes.
    while (lasts.size() < 20) {
        auto event = stream->next_for(20s);
        ASSERT_TRUE(event) << stream->error();
        if (auto* p = std::get_if<TickPrice>(&*event)) {
            EXPECT_NE(p->tick_type, tick::kLast) << "a live tick for a delayed request";
            if (p->tick_type == tick::kDelayedLast)
                lasts.push_back(p->price);
        }
    }
    EXPECT_TRUE(std::any_of(lasts.begin(), lasts.end(),
                            [&](double last) { return last != lasts.front(); }));
}

} // namespace
} // namespace brisklot::tws
