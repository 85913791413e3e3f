// write_all over real pipes and sockets: a descriptor that takes the bytes a little at a time,
// one whose writes are interrupted by signals, and descriptors that fail. And the diagnostic
// lines written through it, which must arrive whole however long they are.
#include "util/debug_log.hpp"
#include "util/write_all.hpp"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <pthread.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace brisklot {
namespace {

std::string pattern(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    return bytes;
}

// Reads everything from `fd` until end of file, a little at a time so the writer keeps meeting
// a full pipe.
std::string drain(int fd) {
    std::string got;
    char buffer[700];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return got;
        got.append(buffer, static_cast<std::size_t>(n));
    }
}

struct Pipe {
    int read = -1;
    int write = -1;
    Pipe() {
        int fds[2];
        if (::pipe(fds) == 0) {
            read = fds[0];
            write = fds[1];
            ::fcntl(write, F_SETPIPE_SZ, 4096); // the smallest pipe: many short writes
        }
    }
    ~Pipe() {
        close_write();
        if (read >= 0)
            ::close(read);
    }
    void close_write() {
        if (write >= 0)
            ::close(std::exchange(write, -1));
    }
};

TEST(WriteAll, ANonBlockingPipeTakesEveryByteInOrder) {
    Pipe pipe;
    ASSERT_GE(pipe.write, 0);
    ::fcntl(pipe.write, F_SETFL, ::fcntl(pipe.write, F_GETFL) | O_NONBLOCK);
    const std::string bytes = pattern(1 << 20);
    std::string got;
    std::thread reader([&] { got = drain(pipe.read); });
    auto written = write_all(pipe.write, bytes);
    pipe.close_write();
    reader.join();
    ASSERT_TRUE(written) << written.error();
    EXPECT_TRUE(got == bytes) << got.size() << " bytes of " << bytes.size();
}

std::atomic<int> g_signals{0};
void count_signal(int) {
    g_signals.fetch_add(1);
}

TEST(WriteAll, WritesInterruptedBySignalsGoOnWithTheRest) {
    // No SA_RESTART: a signal during a blocked write ends it early, with EINTR or with the
    // count of what it took so far.
    struct sigaction action {};
    struct sigaction previous {};
    action.sa_handler = count_signal;
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);

    Pipe pipe;
    ASSERT_GE(pipe.write, 0);
    const std::string bytes = pattern(4 << 20);
    std::string got;
    std::atomic<bool> done{false};
    Status<int> written = ok_unit();
    std::thread writer([&] {
        written = write_all(pipe.write, bytes);
        done = true;
        pipe.close_write();
    });
    std::thread reader([&] { got = drain(pipe.read); });
    const pthread_t target = writer.native_handle();
    while (!done.load()) {
        ::pthread_kill(target, SIGUSR1);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    writer.join();
    reader.join();
    ::sigaction(SIGUSR1, &previous, nullptr);

    EXPECT_GT(g_signals.load(), 0);
    ASSERT_TRUE(written) << written.error();
    EXPECT_TRUE(got == bytes) << got.size() << " bytes of " << bytes.size();
}

TEST(WriteAll, FailuresAreTheCallsErrno) {
    struct Case {
        const char* what;
        std::function<int()> open; // a descriptor to write to (closed afterwards)
        int expected;
    };
    const Case cases[] = {
        // A socket whose peer is gone: EPIPE, not a SIGPIPE that would end this test.
        {"socket without a peer",
         [] {
             int fds[2];
             ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
             ::close(fds[1]);
             return fds[0];
         },
         EPIPE},
        {"no descriptor", [] { return -1; }, EBADF},
        {"read-only descriptor", [] { return ::open("/dev/null", O_RDONLY); }, EBADF},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const int fd = c.open();
        auto written = write_all(fd, "some bytes");
        ASSERT_FALSE(written);
        EXPECT_EQ(written.error(), c.expected);
        if (fd >= 0)
            ::close(fd);
    }
    // A socket with a peer is written through send(): the bytes arrive.
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    EXPECT_TRUE(write_all(fds[0], "over a socket"));
    ::close(fds[0]);
    EXPECT_EQ(drain(fds[1]), "over a socket");
    ::close(fds[1]);
}

TEST(LogLine, LongLinesFromManyThreadsArriveWhole) {
    // Lines longer than the pipe (and within the log's bound on a line): each needs more than one
    // write, and another thread's line must not land between them.
    Pipe pipe;
    ASSERT_GE(pipe.write, 0);
    const int saved = ::dup(STDERR_FILENO);
    ASSERT_EQ(::dup2(pipe.write, STDERR_FILENO), STDERR_FILENO);
    std::string got;
    std::thread reader([&] { got = drain(pipe.read); });
    constexpr int kThreads = 4, kLines = 10;
    constexpr std::size_t kLength = 8000;
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t)
        writers.emplace_back([t] {
            for (int i = 0; i < kLines; ++i)
                log_line(std::string(kLength, static_cast<char>('A' + t)));
        });
    for (auto& writer : writers)
        writer.join();
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    pipe.close_write();
    reader.join();

    int lines = 0;
    std::size_t start = 0;
    for (std::size_t end; (end = got.find('\n', start)) != std::string::npos; start = end + 1) {
        std::string_view line(got.data() + start, end - start);
        ++lines;
        ASSERT_EQ(line.size(), kLength) << "line " << lines;
        ASSERT_EQ(line.find_first_not_of(line.front()), std::string_view::npos) << "line " << lines;
    }
    EXPECT_EQ(start, got.size());
    EXPECT_EQ(lines, kThreads * kLines);
}

TEST(LogLine, PeerBytesStayOneReadableLine) {
    struct Case {
        const char* what;
        std::string line;
        std::string written;
    };
    const std::string long_tail = std::string(8191, 'a') + "\u00e9" + std::string(50, 'b');
    const std::vector<Case> cases = {
        {"line breaks", "[x] no\n[config] forged\r\n", "[x] no\\n[config] forged\\x0d\\n"},
        {"escapes, tab, DEL", "[x] \x1b[2J\t\x7f", "[x] \\x1b[2J\\x09\\x7f"},
        {"C1 controls", "[x] a\u0085b\u009b2J", "[x] a\\x85b\\x9b2J"},
        {"other text kept as it is", "[x] caf\u00e9 \u2014 \xff", "[x] caf\u00e9 \u2014 \xff"},
        {"cut after 8 KB, never inside a character", long_tail,
         std::string(8191, 'a') + "\u00e9 \u2026 (50 more bytes cut)"},
        {"cut with the count", std::string(300000, 'x'),
         std::string(8192, 'x') + " \u2026 (291808 more bytes cut)"},
    };
    for (const auto& c : cases) {
        testing::internal::CaptureStderr();
        log_line(c.line);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.written + "\n") << c.what;
    }
}

} // namespace
} // namespace brisklot
