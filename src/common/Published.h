#pragma once

#include <utility>

// How a model publishes its state: the owner's willChange() before a change and changed() after
// it (the components' models have both as Qt signals; nothing here needs Qt).
namespace vessik {

// Replaces a published value; an equal value changes nothing and is not announced.
template <class Owner, class T, class V>
void publish(Owner& owner, T& member, V&& value) {
    if (member == value) return;
    owner.willChange();
    member = std::forward<V>(value);
    owner.changed();
}

// Runs `change` between the two announcements, whatever it changes (several values at once).
template <class Owner, class F>
void publishChange(Owner& owner, F&& change) {
    owner.willChange();
    std::forward<F>(change)();
    owner.changed();
}

}  // namespace vessik
