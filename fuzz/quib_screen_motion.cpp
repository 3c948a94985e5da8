// The companion page's balloon messages: each input line is one message (after an accepted
// begin). Whatever arrives, the panel keeps a finite frame of either its resting or its grown
// size, and after a frame the balloon's centre stays on the screen's usable area.
#include <cmath>
#include <memory>
#include <sstream>
#include <string>

#include "FuzzCheck.h"
#include "common/StrictJson.h"
#include "companion/QuibDesktopScreenMotion.h"

using namespace vessik;

namespace {

class Panel : public QuibMotionPanel {
public:
    bool exists() const override { return true; }
    bool isVisible() const override { return true; }
    QRectF frame() const override { return current; }
    void setFrame(const QRectF& frame, bool) override { current = frame; }
    QRectF current{1000, 600, 240, 260};
};

bool finite(const QRectF& r) {
    return std::isfinite(r.x()) && std::isfinite(r.y()) && std::isfinite(r.width()) && std::isfinite(r.height());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const QRectF area(0, 30, 1440, 875);
    auto panel = std::make_shared<Panel>();
    QuibDesktopScreenMotion motion(
        panel, [&] { return QuibScreenLayout{{area}, area}; }, [] { return true; }, [](const json::Json&) {},
        [](const QSizeF&) {});
    motion.receive(json::Json{{"id", "0d4c7a52-5a8e-4f55-9a51-0f3f0fd2b1a7"}, {"phase", "begin"}});
    std::istringstream lines{std::string(fuzz::text(data, size))};
    std::string line;
    while (std::getline(lines, line)) {
        json::Json message;
        try {
            message = json::parse(line);
        } catch (const json::JsonError&) {
            continue;
        }
        long long before = motion.sequence();
        motion.receive(message);
        const QRectF frame = panel->current;
        fuzz::require(finite(frame), "the panel frame stays finite");
        fuzz::require(frame.size() == QSizeF(240, 260) || frame.size() == QSizeF(480, 520), "only two sizes");
        if (motion.active() && motion.sequence() != before) {
            fuzz::require(motion.sequence() > before, "sequences only grow");
            fuzz::require(area.contains(frame.center()), "an accepted frame keeps the centre on the screen");
        }
    }
    return 0;
}
