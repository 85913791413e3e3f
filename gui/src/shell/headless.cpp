// Requests are {"id", "cmd", "args"} lines; replies {"id", "ok", "result"|"error"} and events
// {"event", "payload"} lines. Each command runs on its own thread, so a slow broker call never
// holds up the next request; one writer thread writes stdout, so lines never interleave. Nothing
// but these lines goes to stdout: diagnostics are on stderr.
#include "headless.hpp"

#include "event_queue.hpp"
#include "host/commands.hpp"
#include "request_line.hpp"
#include "util/debug_log.hpp"
#include "util/write_all.hpp"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <thread>
#include <unistd.h>

namespace brisklot {

namespace {

// A request line longer than this is refused without being kept in memory.
constexpr std::size_t kMaxLineBytes = 8 * 1024 * 1024;
// How long commands already read may still answer after end of input.
constexpr std::chrono::seconds kEofGrace{5};

// Writes every line from its own thread, so a reader that is slow to take standard output
// holds up neither the event pump nor a command. What waits follows the outgoing queue's rule: at
// most one state-update, replaced by a newer one; replies and other events are never dropped.
class LineWriter {
public:
    explicit LineWriter(int fd) : m_fd(fd) {
        // Lives until the process ends (_exit), as the bridge does.
        std::thread([this] { run(); }).detach();
    }

    void event(std::string_view event, std::string payload) {
        {
            std::lock_guard lock(m_mutex);
            if (m_closing)
                return;
            m_queue.push_event(event, std::move(payload));
        }
        m_ready.notify_one();
    }

    void line(std::string text) {
        {
            std::lock_guard lock(m_mutex);
            if (m_closing)
                return;
            m_queue.push_line(std::move(text));
        }
        m_ready.notify_one();
    }

    // Writes what is queued (nothing queued later), then ends the process.
    [[noreturn]] void finish_and_exit() {
        std::unique_lock lock(m_mutex);
        m_closing = true;
        m_idle.wait(lock, [&] { return m_queue.empty() && !m_writing; });
        _exit(0); // with the lock held: no line is begun after this
    }

private:
    void run() {
        for (;;) {
            OutgoingQueue::Item item;
            {
                std::unique_lock lock(m_mutex);
                m_ready.wait(lock, [&] { return !m_queue.empty(); });
                item = std::move(*m_queue.pop());
                m_writing = true;
            }
            if (item.event.empty()) {
                write_all(item.text);
            } else {
                write_all("{\"event\":" + Json(item.event).dump() + ",\"payload\":");
                write_all(item.text);
                write_all("}");
            }
            write_all("\n");
            {
                std::lock_guard lock(m_mutex);
                m_writing = false;
            }
            m_idle.notify_all();
        }
    }

    void write_all(std::string_view text) {
        if (!brisklot::write_all(m_fd, text))
            _exit(0); // the reader is gone: nobody to serve
    }

    std::mutex m_mutex;
    std::condition_variable m_ready;
    std::condition_variable m_idle;
    OutgoingQueue m_queue;
    bool m_writing = false;
    bool m_closing = false;
    int m_fd;
};

class StdoutEvents : public EventSink {
public:
    explicit StdoutEvents(LineWriter& out) : m_out(out) {}
    void emit(std::string_view event, std::string payload_json) override {
        m_out.event(event, std::move(payload_json));
    }

private:
    LineWriter& m_out;
};

class Bridge {
public:
    Bridge(std::optional<Config> config, std::vector<std::string> warnings,
           ConnectorTable connectors)
        : m_out(STDOUT_FILENO), m_events(m_out), m_state(std::move(config), std::move(warnings)),
          m_host(m_state, m_events, m_blocking, std::move(connectors)) {}

    [[noreturn]] void serve() {
        std::string line;
        bool too_long = false;
        char buffer[64 * 1024];
        for (;;) {
            ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            std::string_view chunk(buffer, static_cast<std::size_t>(n));
            while (!chunk.empty()) {
                auto newline = chunk.find('\n');
                auto piece = chunk.substr(0, newline);
                if (!too_long) {
                    if (line.size() + piece.size() > kMaxLineBytes) {
                        too_long = true;
                        line.clear();
                        line.shrink_to_fit();
                    } else {
                        line.append(piece);
                    }
                }
                if (newline == std::string_view::npos)
                    break;
                chunk.remove_prefix(newline + 1);
                if (too_long)
                    reject("null", fmt::format("invalid request: line longer than {} bytes",
                                               kMaxLineBytes));
                else
                    handle(line);
                line.clear();
                too_long = false;
            }
        }
        // End of input ends the process as closing the window does: no disconnect. Commands
        // already read get a short grace period to answer, so `printf ... | brisklot-gui
        // --headless` sees its replies; a command still running after it is abandoned.
        {
            std::unique_lock lock(m_flight_mutex);
            m_flight_done.wait_for(lock, kEofGrace, [&] { return m_in_flight == 0; });
        }
        // What the journal was given is written before the process ends, as at a disconnect.
        m_host.drain_journal();
        m_out.finish_and_exit();
    }

private:
    void reject(const std::string& id_json, std::string text) {
        m_out.line(reply_line(id_json, CommandReply(Err(std::move(text)))));
    }

    void handle(std::string_view line) {
        auto read = read_request_line(line);
        if (!read)
            return reject(read.error().id_json, std::move(read.error().text));
        if (!read.value())
            return;
        std::string id_json = std::move(read.value()->id_json);
        std::string name = std::move(read.value()->cmd);
        Json args = std::move(read.value()->args);
        debug("[headless] command {} id={}", name, id_json);

        {
            std::lock_guard lock(m_flight_mutex);
            ++m_in_flight;
        }
        const std::uint64_t arrival = m_host.arrive();
        auto started = m_commands.spawn([this, name, id_json, arrival, args = std::move(args)] {
            auto closing = std::make_shared<bool>(false);
            CommandContext context{m_host,
                                   [closing] {
                                       *closing = true;
                                       return Status<>(ok_unit());
                                   },
                                   arrival};
            CommandReply reply = dispatch_command(context, name, args);
            m_out.line(reply_line(id_json, reply));
            if (*closing && reply)
                m_out.finish_and_exit();
            finished();
        });
        if (!started) {
            reject(id_json, BlockingPool::join_error(started.error()));
            finished();
        }
    }

    void finished() {
        {
            std::lock_guard lock(m_flight_mutex);
            --m_in_flight;
        }
        m_flight_done.notify_all();
    }

    std::mutex m_flight_mutex;
    std::condition_variable m_flight_done;
    int m_in_flight = 0;
    LineWriter m_out;
    StdoutEvents m_events;
    HostState m_state;
    BlockingPool m_blocking;
    BlockingPool m_commands;
    Host m_host;
};

} // namespace

void run_headless(std::optional<Config> config, std::vector<std::string> warnings,
                  ConnectorTable connectors) {
    std::signal(SIGPIPE, SIG_IGN);
    // Lives until _exit: worker threads may still use it.
    auto* bridge = new Bridge(std::move(config), std::move(warnings), std::move(connectors));
    bridge->serve();
}

} // namespace brisklot
