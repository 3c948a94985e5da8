#pragma once

#include <stdexcept>

namespace vessik {

// The start failures of the desktop stream.
class CaptureError : public std::runtime_error {
public:
    enum class Kind { encoder, noDisplay, captureStart };

    explicit CaptureError(Kind kind) : std::runtime_error(text(kind)), m_kind(kind) {}
    Kind kind() const { return m_kind; }

private:
    static const char* text(Kind kind) {
        switch (kind) {
        case Kind::encoder: return "encoder";
        case Kind::noDisplay: return "noDisplay";
        case Kind::captureStart: return "captureStart";
        }
        return "";
    }
    Kind m_kind;
};

}  // namespace vessik
