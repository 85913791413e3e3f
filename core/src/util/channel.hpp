// An unbounded first-in-first-out channel with any number of senders and one receiver.
//
// Sending never blocks. The channel closes for the receiver when every Sender is gone (after
// what was sent has been taken), and for senders when the Receiver is gone.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace brisklot {

template <class T>
class Sender;
template <class T>
class Receiver;

namespace detail {
template <class T>
struct ChannelCore {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<T> queue;
    int senders = 0;
    bool receiver_alive = true;
};
} // namespace detail

template <class T>
class Sender {
public:
    Sender() = default;
    Sender(const Sender& other) : m_core(other.m_core) { attach(); }
    Sender(Sender&& other) noexcept : m_core(std::move(other.m_core)) {}
    Sender& operator=(Sender other) noexcept {
        std::swap(m_core, other.m_core);
        return *this;
    }
    ~Sender() { release(); }

    // False when the receiver is gone (the value is dropped) or this sender is empty.
    bool send(T value) const {
        if (!m_core)
            return false;
        {
            std::lock_guard lock(m_core->mutex);
            if (!m_core->receiver_alive)
                return false;
            m_core->queue.push_back(std::move(value));
        }
        m_core->ready.notify_one();
        return true;
    }

    explicit operator bool() const { return m_core != nullptr; }

    void reset() {
        release();
        m_core.reset();
    }

private:
    friend class Receiver<T>;
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> make_channel();

    explicit Sender(std::shared_ptr<detail::ChannelCore<T>> core) : m_core(std::move(core)) {
        attach();
    }
    void attach() {
        if (!m_core)
            return;
        std::lock_guard lock(m_core->mutex);
        ++m_core->senders;
    }
    void release() {
        if (!m_core)
            return;
        {
            std::lock_guard lock(m_core->mutex);
            --m_core->senders;
        }
        m_core->ready.notify_all();
    }

    std::shared_ptr<detail::ChannelCore<T>> m_core;
};

enum class RecvStatus { Value, Timeout, Closed };

template <class T>
class Receiver {
public:
    Receiver() = default;
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
        close();
        m_core = std::move(other.m_core);
        return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { close(); }

    // Blocks until a value arrives; none once every sender is gone and the queue is empty.
    std::optional<T> recv() {
        std::unique_lock lock(m_core->mutex);
        m_core->ready.wait(lock, [&] { return !m_core->queue.empty() || m_core->senders == 0; });
        return take(lock);
    }

    // Waits at most `timeout`; `status` tells a timeout from a closed channel.
    std::optional<T> recv_for(std::chrono::milliseconds timeout, RecvStatus& status) {
        std::unique_lock lock(m_core->mutex);
        bool woke = m_core->ready.wait_for(
            lock, timeout, [&] { return !m_core->queue.empty() || m_core->senders == 0; });
        if (!woke) {
            status = RecvStatus::Timeout;
            return std::nullopt;
        }
        auto value = take(lock);
        status = value ? RecvStatus::Value : RecvStatus::Closed;
        return value;
    }

    std::optional<T> try_recv() {
        std::unique_lock lock(m_core->mutex);
        return take(lock);
    }

    explicit operator bool() const { return m_core != nullptr; }

private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> make_channel();

    explicit Receiver(std::shared_ptr<detail::ChannelCore<T>> core) : m_core(std::move(core)) {}

    std::optional<T> take(std::unique_lock<std::mutex>&) {
        if (m_core->queue.empty())
            return std::nullopt;
        T value = std::move(m_core->queue.front());
        m_core->queue.pop_front();
        return value;
    }
    void close() {
        if (!m_core)
            return;
        std::lock_guard lock(m_core->mutex);
        m_core->receiver_alive = false;
        m_core->queue.clear();
    }

    std::shared_ptr<detail::ChannelCore<T>> m_core;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
    auto core = std::make_shared<detail::ChannelCore<T>>();
    return {Sender<T>(core), Receiver<T>(core)};
}

} // namespace brisklot
