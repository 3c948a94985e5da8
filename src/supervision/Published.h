#pragma once

#include <utility>

namespace vessik {

// Replaces a published value between its owner's willChange() and changed(); an equal value
// changes nothing and is not announced.
template <class Owner, class T, class V>
void publish(Owner& owner, T& member, V&& value) {
    if (member == value) return;
    emit owner.willChange();
    member = std::forward<V>(value);
    emit owner.changed();
}

}  // namespace vessik
