#include "helpers/viewcaster/WindowAXInput.h"

namespace vessik {

WindowAXInput::Result WindowAXInput::feed(std::span<const char> bytes) {
    Result result;
    if (m_ended) {
        result.end = true;
        return result;
    }
    m_pending.append(bytes.data(), bytes.size());
    if (m_pending.size() > kMaxPending) {
        m_ended = result.end = true;
        return result;
    }
    std::size_t start = 0;
    for (std::size_t end; (end = m_pending.find('\n', start)) != std::string::npos; start = end + 1) {
        try {
            result.commands.push_back(json::parseObject(std::string_view(m_pending).substr(start, end - start)));
        } catch (const std::exception&) {
            m_ended = result.end = true;
            return result;
        }
    }
    m_pending.erase(0, start);
    return result;
}

}  // namespace vessik
