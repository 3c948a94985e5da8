#include "platform/defaults/NotificationCenter.h"

namespace vessik {

NotificationCenter& NotificationCenter::defaultCenter() {
    static auto* center = new NotificationCenter;
    return *center;
}

void NotificationCenter::post(const QString& name) { emit posted(name); }

}  // namespace vessik
