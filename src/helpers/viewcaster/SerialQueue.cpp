#include "helpers/viewcaster/SerialQueue.h"

#include <pthread.h>

#include <future>

namespace vessik {

SerialQueue::SerialQueue(const std::string& label) : m_thread([this, label] { run(label); }) {}

SerialQueue::~SerialQueue() {
    {
        std::lock_guard guard(m_mutex);
        m_ending = true;
    }
    m_wake.notify_one();
    m_thread.join();
}

void SerialQueue::post(std::function<void()> work) {
    {
        std::lock_guard guard(m_mutex);
        m_work.push_back(std::move(work));
    }
    m_wake.notify_one();
}

void SerialQueue::flush() {
    std::promise<void> done;
    auto reached = done.get_future();
    post([&done] { done.set_value(); });
    reached.wait();
}

void SerialQueue::run(const std::string& label) {
    // Thread names are limited to 15 bytes.
    ::pthread_setname_np(::pthread_self(), label.substr(0, 15).c_str());
    std::unique_lock lock(m_mutex);
    for (;;) {
        m_wake.wait(lock, [this] { return m_ending || !m_work.empty(); });
        if (m_work.empty()) return;  // ending, and nothing left to run
        auto work = std::move(m_work.front());
        m_work.pop_front();
        lock.unlock();
        work();
        lock.lock();
    }
}

}  // namespace vessik
