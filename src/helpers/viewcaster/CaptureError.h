#pragma once

#include <stdexcept>

namespace vessik {

// The two start failures of the desktop stream.
class CaptureError : public std::runtime_error {
public:
    enum class Kind { encoder, noDisplay };

    explicit CaptureError(Kind kind)
        : std::runtime_error(kind == Kind::encoder ? "encoder" : "noDisplay"), m_kind(kind) {}
    Kind kind() const { return m_kind; }

private:
    Kind m_kind;
};

}  // namespace vessik
