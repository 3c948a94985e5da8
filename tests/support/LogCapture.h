#pragma once

#include <mutex>
#include <string>
#include <vector>

#include <QLoggingCategory>
#include <QString>

namespace vessik::test {

// Collects what is logged while it lives, each line as "category: text".
class LogCapture {
public:
    LogCapture() {
        current() = this;
        m_previous = qInstallMessageHandler([](QtMsgType, const QMessageLogContext& context, const QString& text) {
            const std::lock_guard lock(current()->m_lock);
            current()->lines.push_back(std::string(context.category ? context.category : "") + ": " +
                                       text.toStdString());
        });
    }
    ~LogCapture() {
        qInstallMessageHandler(m_previous);
        current() = nullptr;
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> lines;

private:
    static LogCapture*& current() {
        static LogCapture* capture = nullptr;
        return capture;
    }
    std::mutex m_lock;
    QtMessageHandler m_previous = nullptr;
};

}  // namespace vessik::test
