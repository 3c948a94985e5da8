#include "helpers/tools/linkscout/NetworkView.h"

#include <algorithm>

namespace vessik::linkscout {

namespace {

const Link* findAvailable(const NetworkView& view, unsigned index) {
    for (const auto& link : view.links)
        if (link.index == index && link.available) return &link;
    return nullptr;
}

const Link* firstOfKind(const std::vector<const Link*>& links, LinkKind kind) {
    for (const Link* link : links)
        if (link->kind == kind) return link;
    return nullptr;
}

}  // namespace

std::optional<Link> choosePhysicalLink(const NetworkView& view) {
    std::vector<DefaultRoute> routes = view.defaultRoutes;
    std::stable_sort(routes.begin(), routes.end(), [](const DefaultRoute& a, const DefaultRoute& b) {
        if (a.metric != b.metric) return a.metric < b.metric;
        return a.family == AF_INET && b.family != AF_INET;
    });

    std::vector<const Link*> path;
    for (const auto& route : routes) {
        const Link* link = findAvailable(view, route.interfaceIndex);
        if (link && std::find(path.begin(), path.end(), link) == path.end()) path.push_back(link);
    }
    if (path.empty()) return std::nullopt;  // no usable route: the path is not satisfied

    std::vector<const Link*> available = path;
    std::vector<const Link*> others;
    for (const auto& link : view.links)
        if (link.available && std::find(path.begin(), path.end(), &link) == path.end()) others.push_back(&link);
    std::stable_sort(others.begin(), others.end(), [](const Link* a, const Link* b) { return a->index < b->index; });
    available.insert(available.end(), others.begin(), others.end());

    std::optional<LinkKind> preferred;
    if (firstOfKind(path, LinkKind::wifi)) {
        preferred = LinkKind::wifi;
    } else if (firstOfKind(path, LinkKind::ethernet)) {
        preferred = LinkKind::ethernet;
    }
    const Link* chosen = preferred ? firstOfKind(available, *preferred) : nullptr;
    if (!chosen) chosen = firstOfKind(available, LinkKind::wifi);
    if (!chosen) chosen = firstOfKind(available, LinkKind::ethernet);
    if (!chosen || chosen->index == 0) return std::nullopt;
    return *chosen;
}

}  // namespace vessik::linkscout
