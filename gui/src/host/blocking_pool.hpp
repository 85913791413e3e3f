// Worker threads for blocking work: broker calls, connects, refreshes and event pumps run here so
// that no command thread (and never the GTK main thread) blocks on the network.
//
// The pool grows on demand (an idle worker takes the next task, otherwise a new one starts) and
// idle workers end after a while. A task that throws becomes a JoinError for whoever waits for
// it, or a log line when nobody does; nothing escapes into the worker.
#pragma once

#include "util/result.hpp"

#include <chrono>
#include <exception>
#include <fmt/format.h>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <type_traits>

namespace brisklot {

// Why a task gave no value: the worker could not be started, or the task threw. Its own kind of
// error, so that callers tell it from the task's own errors by type.
struct JoinError {
    std::string detail; // "task panicked: {}", or why no worker could start

    // "Task join error: {}", as the page and the log show it.
    std::string text() const;
};

class BlockingPool {
public:
    explicit BlockingPool(std::chrono::milliseconds idle_timeout = std::chrono::seconds(10));
    ~BlockingPool();
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;

    // Runs `task` on a worker without waiting. Error: the worker could not be started.
    Status<> spawn(std::function<void()> task);

    // Runs `f` on a worker and waits for its value; a throwing task or a worker that cannot be
    // started gives a JoinError. A void task yields Unit.
    template <class F>
    auto run(F f) {
        using Raw = std::invoke_result_t<F&>;
        using T = std::conditional_t<std::is_void_v<Raw>, Unit, Raw>;
        auto promise = std::make_shared<std::promise<T>>();
        auto future = promise->get_future();
        auto started = spawn([promise, f = std::move(f)]() mutable {
            try {
                if constexpr (std::is_void_v<Raw>) {
                    f();
                    promise->set_value(Unit{});
                } else {
                    promise->set_value(f());
                }
            } catch (...) {
                promise->set_exception(std::current_exception());
            }
        });
        using Out = Result<T, JoinError>;
        if (!started)
            return Out(Err(JoinError{std::move(started).error()}));
        try {
            return Out(future.get());
        } catch (const std::exception& e) {
            return Out(Err(JoinError{fmt::format("task panicked: {}", e.what())}));
        } catch (...) {
            return Out(Err(JoinError{"task panicked"}));
        }
    }

    // The text of a JoinError with this detail.
    static std::string join_error(const std::string& detail) {
        return fmt::format("Task join error: {}", detail);
    }

private:
    struct Core;
    std::shared_ptr<Core> m_core;
};

} // namespace brisklot
