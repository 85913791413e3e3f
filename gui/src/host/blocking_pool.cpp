// The elastic worker pool. Workers share the queue through a reference-counted core, so a worker
// that outlives the pool object (a long event pump at process end) still has valid state.
#include "blocking_pool.hpp"

#include "util/debug_log.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

namespace brisklot {

std::string JoinError::text() const {
    return BlockingPool::join_error(detail);
}

struct BlockingPool::Core {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<std::function<void()>> tasks;
    int idle = 0;
    bool closing = false;
    std::chrono::milliseconds idle_timeout;

    // A spawned task that throws ends only itself: it is logged and the worker goes on.
    static void run_task(std::function<void()>& task) {
        try {
            task();
        } catch (const std::exception& e) {
            log("[pool] task failed: {}", e.what());
        } catch (...) {
            log("[pool] task failed");
        }
        task = nullptr;
    }

    static void work(std::shared_ptr<Core> core, std::function<void()> first) {
        run_task(first);
        std::unique_lock lock(core->mutex);
        for (;;) {
            ++core->idle;
            bool woke = core->ready.wait_for(lock, core->idle_timeout,
                                             [&] { return !core->tasks.empty() || core->closing; });
            --core->idle;
            if (!woke || core->tasks.empty())
                return;
            auto task = std::move(core->tasks.front());
            core->tasks.pop_front();
            lock.unlock();
            run_task(task);
            lock.lock();
        }
    }
};

BlockingPool::BlockingPool(std::chrono::milliseconds idle_timeout)
    : m_core(std::make_shared<Core>()) {
    m_core->idle_timeout = idle_timeout;
}

BlockingPool::~BlockingPool() {
    {
        std::lock_guard lock(m_core->mutex);
        m_core->closing = true;
    }
    m_core->ready.notify_all();
}

Status<> BlockingPool::spawn(std::function<void()> task) {
    {
        std::lock_guard lock(m_core->mutex);
        // Only hand the task to the queue when an idle worker is certain to take it; queued tasks
        // never outnumber idle workers, so no task waits behind a long one.
        if (m_core->idle > static_cast<int>(m_core->tasks.size())) {
            m_core->tasks.push_back(std::move(task));
            m_core->ready.notify_one();
            return ok_unit();
        }
    }
    try {
        std::thread(&Core::work, m_core, std::move(task)).detach();
    } catch (const std::system_error& e) {
        return Err(fmt::format("failed to start a worker thread: {}", e.what()));
    }
    return ok_unit();
}

} // namespace brisklot
