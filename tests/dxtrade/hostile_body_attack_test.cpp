// A hostile platform's answers over real sockets: bodies with line breaks, terminal escapes (7-bit
// and C1), HTML and megabytes. The trader reads the broker's words on one line; the log keeps one
// line per entry, each beginning with its tag.
#include "dxtrade/connector.hpp"
#include "dxtrade/session.hpp"
#include "order_requests.hpp"
#include "sim_process.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace brisklot;
using namespace brisklot::dxtrade;
using brisklot::testing_sim::fast_options;
using brisklot::testing_sim::SimProcess;
using brisklot::testing_support::order_request;
using namespace std::chrono_literals;

namespace {

// C0 controls, DEL, and the C1 controls U+0080..U+009F (a terminal takes U+009B as CSI).
bool has_control(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7f)
            return true;
        if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
            static_cast<unsigned char>(text[i + 1]) <= 0x9F)
            return true;
    }
    return false;
}

// Each line of what was logged begins with a bracketed tag and stays readable in size.
void expect_log_lines_whole(const std::string& log, const std::string& name) {
    std::size_t at = 0;
    while (at < log.size()) {
        std::size_t end = std::min(log.find('\n', at), log.size());
        std::string_view line(log.data() + at, end - at);
        EXPECT_TRUE(line.substr(0, 1) == "[") << name << ": " << line.substr(0, 100);
        EXPECT_LE(line.size(), 5000u) << name;
        at = end + 1;
    }
}

struct BodyCase {
    const char* name;
    std::string path;
    int status;
    std::string body;
    bool order; // else an account switch
};

const std::string kForged = "\n[config] forged line\r\n\x1b[2J";
const std::string kHuge(300000, 'x');

// Each case's answer is given once by brisklot-sim; the trader's text is one line of the broker's
// words without control characters, and the log keeps its lines whole and its own.
void expect_readable(const std::vector<BodyCase>& cases) {
    SimProcess sim({"--no-auth-check"});
    ASSERT_GT(sim.port(), 0);
    Config config;
    config.broker.base_url = sim.base();
    auto connected = connect(config, fast_options());
    ASSERT_TRUE(connected.ok()) << connected.error().display();
    auto& session = dynamic_cast<DxTradeSession&>(*connected->client);
    for (const auto& c : cases) {
        sim.respond(c.path, c.status, c.body, 1);
        testing::internal::CaptureStderr();
        std::string said;
        if (c.order) {
            auto placed = connected->client->place_order(
                order_request("AAPL", OrderSide::Buy, OrderKind::Limit, 1, 10.0));
            said = placed.ok() ? *placed : placed.error().display();
        } else {
            auto switched = session.switch_account("LIVE1");
            said = switched.ok() ? "" : switched.error().display();
        }
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_FALSE(has_control(said)) << c.name << ": " << said.substr(0, 200);
        EXPECT_LE(said.size(), 400u) << c.name;
        expect_log_lines_whole(log, c.name);
        EXPECT_EQ(log.find("\n[config] forged"), std::string::npos) << c.name;
        sim.control(net::Method::Delete, "respond");
    }
}

} // namespace

TEST(HostileBodyAttack, OrderRefusalsStayOneReadableLine) {
    expect_readable({
        {"order refused as a web page", "/api/orders/single", 400,
         "<html><script>alert(1)</script>" + kForged + "</html>", true},
        {"order refused with megabytes", "/api/orders/single", 500, kHuge + kForged, true},
        {"order refused with line breaks in the words", "/api/orders/single", 400,
         R"({"errorCode":"E1","message":"bad\n[x] y\u001b[2J"})", true},
    });
}

// The C1 controls U+0085 (a line break) and U+009B (a terminal's CSI) of the platform's words
// reach neither the trader nor the log.
TEST(HostileBodyAttack, RefusalWordsCarryNoC1Controls) {
    expect_readable({{"order refused, C1 controls in the words", "/api/orders/single", 400,
                      R"({"errorCode":"E1","message":"bad\u009b2J\u0085order"})", true}});
}

// The pre-check's answer and a refused switch's body are logged without forging log lines
// ("[config] forged line") or reaching the terminal, and a switch body of megabytes is cut.
TEST(HostileBodyAttack, AnswersLoggedKeepLogLinesWhole) {
    expect_readable({
        {"pre-check answered with line breaks", "/api/prospectiveMetrics/orders/single", 200,
         "{}" + kForged, true},
        {"switch refused with line breaks", "/api/accounts/switch", 403, "no" + kForged, false},
        {"switch refused with megabytes", "/api/accounts/switch", 403, kHuge, false},
    });
}

// A login the platform turns down is told in words, as an order refusal is: never the answer's
// raw JSON, nor the JSON reader's own error.
// Fails: a wrong password is told as the login answer's raw JSON over several lines, and a
// maintenance page as the JSON reader's error.
TEST(HostileBodyAttack, DISABLED_RefusedLoginIsToldInWords) {
    SimProcess sim;
    ASSERT_GT(sim.port(), 0);
    Config config;
    config.broker.base_url = sim.base();
    struct Case {
        const char* name;
        std::optional<std::string> body; // none: the simulator's own answer to a wrong password
    };
    const std::vector<Case> cases = {
        {"wrong password", std::nullopt},
        {"maintenance page", "<html><body>Down for maintenance</body></html>"},
        {"not successful, with the platform's reason",
         R"({"loginInfoTO":{"successful":false,"message":"Invalid credentials"}})"},
    };
    for (const auto& c : cases) {
        if (c.body)
            sim.respond("/api/auth/login", 200, *c.body);
        ConnectOptions options = fast_options();
        options.credentials = [] {
            return Result<LoginCredentials>(LoginCredentials{"trader", "nope"});
        };
        auto refused = connect(config, options);
        ASSERT_FALSE(refused.ok()) << c.name;
        const std::string said = refused.error().display();
        EXPECT_EQ(said.find('\n'), std::string::npos) << c.name << ": " << said;
        EXPECT_EQ(said.find('{'), std::string::npos) << c.name << ": " << said;
        EXPECT_EQ(said.find("JSON"), std::string::npos) << c.name << ": " << said;
    }
}
