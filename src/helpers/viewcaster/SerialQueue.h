#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace vessik {

// One worker thread that runs posted work in order; the encoder's state lives on it.
class SerialQueue {
public:
    explicit SerialQueue(const std::string& label);
    // Runs what was posted before, then ends the thread.
    ~SerialQueue();
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    void post(std::function<void()> work);
    // Returns once everything posted before this call has run. Not to be called on the queue.
    void flush();
    bool isCurrent() const { return std::this_thread::get_id() == m_thread.get_id(); }

private:
    void run(const std::string& label);

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::function<void()>> m_work;
    bool m_ending = false;
    std::thread m_thread;
};

}  // namespace vessik
