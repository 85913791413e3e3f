// A child process with pipes on its standard input, output and error, for tests that drive
// brisklot-gui --headless (or the window) the way a tool would.
#pragma once

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <optional>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace brisklot::test {

// Owns one forked process, the parent's ends of its three pipes and, once it has been reaped, its
// exit status. Reads go through a buffer per stream, so bytes that arrive past the current line
// wait for the next call.
class ChildProcess {
public:
    ChildProcess(std::vector<std::string> argv, std::map<std::string, std::string> env) {
        int in[2], out[2], err[2];
        if (::pipe(in) || ::pipe(out) || ::pipe(err))
            throw std::runtime_error("pipe failed");
        m_pid = ::fork();
        if (m_pid < 0)
            throw std::runtime_error("fork failed");
        if (m_pid == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            ::dup2(err[1], 2);
            // The originals go once they are duplicated onto 0, 1 and 2. A leftover copy of in[1]
            // here would keep the child's own stdin from ever reaching end of file.
            for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]})
                ::close(fd);
            // Added on top of the inherited environment; a variable of the same name is replaced.
            for (const auto& [name, value] : env)
                ::setenv(name.c_str(), value.c_str(), 1);
            // The pointers borrow from argv, and execv needs the closing null. It does not search
            // PATH, so argv[0] must be a path; a failed exec shows up as exit status 127.
            std::vector<char*> args;
            for (auto& a : argv)
                args.push_back(a.data());
            args.push_back(nullptr);
            ::execv(args[0], args.data());
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        ::close(err[1]);
        m_in = in[1];
        m_out = out[0];
        m_err = err[0];
        // Process-wide: writing to a child that has exited then fails with an error in write()
        // instead of killing the test.
        std::signal(SIGPIPE, SIG_IGN);
    }
    ~ChildProcess() {
        close_input();
        // A stored status means the pid was already reaped and may belong to another process, so
        // it must not be signalled.
        if (m_pid > 0 && !m_status) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
        ::close(m_out);
        ::close(m_err);
    }

    void write(const std::string& text) {
        const char* data = text.data();
        std::size_t left = text.size();
        // A pipe may accept only part of the text, so the rest is retried; an error drops what
        // remains without telling the caller.
        while (left > 0) {
            ssize_t n = ::write(m_in, data, left);
            if (n <= 0)
                return;
            data += n;
            left -= static_cast<std::size_t>(n);
        }
    }
    void close_input() {
        if (m_in >= 0)
            ::close(m_in);
        // The -1 makes a second call, including the destructor's, harmless.
        m_in = -1;
    }

    // The next stdout line; none at end of output or after `timeout`.
    pid_t pid() const { return m_pid; }

    std::optional<std::string>
    read_line(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        return line_from(m_out, m_out_buffer, timeout);
    }

    // Everything on stderr until the process closes it.
    std::string read_all_stderr(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
        std::string all;
        // The timeout starts afresh for each line, so the total wait can be longer.
        while (auto line = line_from(m_err, m_err_buffer, timeout))
            all += *line + "\n";
        return all;
    }

    // Exit status after the process ends (waits at most `timeout`); none when still running.
    std::optional<int> wait(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!m_status) {
            int status = 0;
            pid_t r = ::waitpid(m_pid, &status, WNOHANG);
            if (r == m_pid) {
                // Death by signal is reported the shell's way: SIGKILL (9) gives 128 + 9 = 137.
                // The status is kept because a reaped child cannot be waited for again.
                m_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                break;
            }
            if (std::chrono::steady_clock::now() > deadline)
                return std::nullopt;
            ::usleep(20'000);
        }
        return m_status;
    }

private:
    static std::optional<std::string> line_from(int fd, std::string& buffer,
                                                std::chrono::milliseconds timeout) {
        // Fixed once, so output trickling in without a newline cannot extend the wait.
        auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            // Buffered lines come first: after reading "a\nb\n", the second call returns "b"
            // without polling.
            auto newline = buffer.find('\n');
            if (newline != std::string::npos) {
                std::string line = buffer.substr(0, newline);
                buffer.erase(0, newline + 1);
                return line;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return std::nullopt;
            pollfd p{fd, POLLIN, 0};
            int ready = ::poll(&p, 1, static_cast<int>(left.count()));
            if (ready < 0 && errno == EINTR)
                continue;
            // On a timeout the partial line stays in the buffer for the next call.
            if (ready <= 0)
                return std::nullopt;
            char chunk[65536];
            ssize_t n = ::read(fd, chunk, sizeof chunk);
            if (n <= 0) {
                if (buffer.empty())
                    return std::nullopt;
                // Output that ends without a newline still counts as a last line; the emptied
                // buffer makes the next call return none.
                return std::exchange(buffer, std::string());
            }
            buffer.append(chunk, static_cast<std::size_t>(n));
        }
    }

    pid_t m_pid = -1;
    int m_in = -1, m_out = -1, m_err = -1;
    std::string m_out_buffer, m_err_buffer;
    std::optional<int> m_status;
};

} // namespace brisklot::test
