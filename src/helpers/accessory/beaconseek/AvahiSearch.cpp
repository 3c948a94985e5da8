/*
 * Runs a time-limited service search through the Avahi daemon and reports the results to a
 * Browser. run creates the poll, the client and the service browser, then blocks in the poll loop,
 * and the callbacks work on the shared State in that same thread, so it needs no lock. Each new
 * sighting gets an Appearance with its own resolver and timeout, and recompute merges the resolved
 * ones with the same key into one service. The loop ends when the time is up or when the client or
 * the browsing fails. The destructor frees the Avahi objects, so run is meant to be called once
 * per object.
 */
#include "helpers/accessory/beaconseek/AvahiSearch.h"

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-common/error.h>
#include <avahi-common/simple-watch.h>
#include <avahi-common/timeval.h>
#include <netinet/in.h>
#include <sys/time.h>

#include <algorithm>
#include <cstring>
#include <list>
#include <optional>
#include <string>
#include <vector>

#include "helpers/accessory/beaconseek/Browser.h"

namespace vessik::beaconseek {

namespace {

// Limits the wait for the first resolution of one appearance, not the search as a whole.
constexpr std::chrono::milliseconds kResolveTimeout{2000};

// A service's identity on the network; names are C strings, so NUL cannot occur inside them.
std::string serviceKey(const char* name, const char* type, const char* domain) {
    // The separators keep the parts distinct: "ab" with "c" and "a" with "bc" would otherwise give
    // the same key.
    std::string key(name);
    key.push_back('\0');
    key.append(type);
    key.push_back('\0');
    key.append(domain);
    return key;
}

timeval afterNow(std::chrono::milliseconds delay) {
    timeval when{};
    // The poll's timeouts take an absolute time, so the delay is added to the current time; the
    // last argument asks for no random jitter.
    avahi_elapse_time(&when, static_cast<unsigned>(delay.count()), 0);
    return when;
}

SocketAddressBytes socketAddressOf(const AvahiAddress& address, uint16_t port) {
    if (address.proto == AVAHI_PROTO_INET) {
        sockaddr_in ipv4{};
        ipv4.sin_family = AF_INET;
        ipv4.sin_port = htons(port);
        // Avahi delivers the address in network byte order already, while the port is in host
        // order and needs htons.
        ipv4.sin_addr.s_addr = address.data.ipv4.address;
        return SocketAddressBytes(reinterpret_cast<const char*>(&ipv4), sizeof ipv4);
    }
    if (address.proto == AVAHI_PROTO_INET6) {
        sockaddr_in6 ipv6{};
        ipv6.sin6_family = AF_INET6;
        ipv6.sin6_port = htons(port);
        std::memcpy(&ipv6.sin6_addr, address.data.ipv6.address, sizeof ipv6.sin6_addr);
        return SocketAddressBytes(reinterpret_cast<const char*>(&ipv6), sizeof ipv6);
    }
    // Empty bytes stand for an unknown protocol; candidatesOf later skips them as too short.
    return {};
}

std::vector<std::string> txtStrings(AvahiStringList* list) {
    std::vector<std::string> strings;
    // A null list gives no strings. Sizes are passed explicitly because TXT data may contain NUL
    // bytes.
    for (AvahiStringList* entry = list; entry; entry = avahi_string_list_get_next(entry))
        strings.emplace_back(reinterpret_cast<const char*>(avahi_string_list_get_text(entry)),
                             avahi_string_list_get_size(entry));
    return strings;
}

}  // namespace

// One appearance of a service on one interface and protocol, and its resolution.
struct Appearance {
    // Avahi hands the resolver and timeout callbacks only the appearance, so this is their way
    // back to the search.
    AvahiSearch::State* search = nullptr;
    std::string key;
    std::string name;
    AvahiIfIndex interface = AVAHI_IF_UNSPEC;
    AvahiProtocol protocol = AVAHI_PROTO_UNSPEC;
    AvahiServiceResolver* resolver = nullptr;
    // Null once it has fired or been freed, so that it is not freed again.
    AvahiTimeout* timeout = nullptr;
    // Set by each resolution; `order` is the turn of its first one.
    std::optional<uint16_t> port;
    std::vector<std::string> txt;
    // Tells a service without TXT data from one whose TXT list holds no strings; txt is empty in
    // both cases.
    bool hasTxt = false;
    SocketAddressBytes address;
    uint64_t order = 0;
    // The turn of the newest resolution; the highest among a key's appearances decides port and
    // TXT.
    uint64_t latest = 0;
};

struct AvahiSearch::State {
    explicit State(Browser& b) : browser(b) {}

    Browser& browser;
    AvahiSimplePoll* poll = nullptr;
    AvahiClient* client = nullptr;
    AvahiServiceBrowser* serviceBrowser = nullptr;
    AvahiTimeout* end = nullptr;
    // Must be a container that never moves its elements: Avahi holds pointers to them as callback
    // contexts while others are added and erased.
    std::list<Appearance> appearances;
    // A counter instead of a clock, so no two resolutions tie.
    uint64_t turn = 0;

    // Needs poll to be set, which holds because run creates it before anything that can call back.
    void fail() {
        browser.searchNotStarted();
        avahi_simple_poll_quit(poll);
    }

    // Can be called repeatedly, since both handles are cleared once freed.
    void stopResolving(Appearance& appearance) {
        if (appearance.resolver) avahi_service_resolver_free(appearance.resolver);
        appearance.resolver = nullptr;
        if (appearance.timeout) avahi_simple_poll_get(poll)->timeout_free(appearance.timeout);
        appearance.timeout = nullptr;
    }

    void found(AvahiIfIndex interface, AvahiProtocol protocol, const char* name, const char* type, const char* domain) {
        const std::string key = serviceKey(name, type, domain);
        const bool seen = std::any_of(appearances.begin(), appearances.end(), [&](const Appearance& a) {
            return a.key == key && a.interface == interface && a.protocol == protocol;
        });
        // The browser is asked only about a new appearance, and may be asked again for the same
        // key on another interface. When it is full, nothing is stored and no resolver is started.
        if (seen || browser.serviceFound(key) == Browser::Found::full) return;

        auto& appearance = appearances.emplace_back();
        appearance.search = this;
        appearance.key = key;
        appearance.name = name;
        appearance.interface = interface;
        appearance.protocol = protocol;
        // Resolves on the interface and protocol of the sighting, and AVAHI_PROTO_INET asks for
        // IPv4 addresses only.
        appearance.resolver = avahi_service_resolver_new(client, interface, protocol, name, type, domain,
                                                         AVAHI_PROTO_INET, AvahiLookupFlags(0), &resolved, &appearance);
        // The appearance stays in the list without a port, so recompute passes over it.
        if (!appearance.resolver) return;
        const timeval when = afterNow(kResolveTimeout);
        appearance.timeout =
            avahi_simple_poll_get(poll)->timeout_new(avahi_simple_poll_get(poll), &when, &resolveTimedOut, &appearance);
    }

    void removed(AvahiIfIndex interface, AvahiProtocol protocol, const char* name, const char* type,
                 const char* domain) {
        const std::string key = serviceKey(name, type, domain);
        bool wasResolved = false;
        for (auto it = appearances.begin(); it != appearances.end();) {
            if (it->key == key && it->interface == interface && it->protocol == protocol) {
                // An appearance that never resolved added nothing to the merged service, so losing
                // it calls for no new report.
                wasResolved = wasResolved || it->port.has_value();
                // Must come before the erase, because the resolver and the timeout still point at
                // this element.
                stopResolving(*it);
                it = appearances.erase(it);
            } else {
                ++it;
            }
        }
        const bool remaining =
            std::any_of(appearances.begin(), appearances.end(), [&](const Appearance& a) { return a.key == key; });
        // A service seen on two interfaces survives the loss of one and is reported again with the
        // other's address; it is removed once both are gone.
        if (!remaining) {
            browser.serviceRemoved(key);
        } else if (wasResolved) {
            recompute(key);
        }
    }

    // The service as all its resolved appearances show it: port and TXT of the latest
    // resolution, addresses in the order they were first resolved.
    void recompute(const std::string& key) {
        std::vector<const Appearance*> resolvedOnes;
        for (const auto& a : appearances)
            if (a.key == key && a.port) resolvedOnes.push_back(&a);
        if (resolvedOnes.empty()) return;
        std::sort(resolvedOnes.begin(), resolvedOnes.end(),
                  [](const Appearance* l, const Appearance* r) { return l->order < r->order; });
        // If A resolves first (order 1, latest 2), then B (3 and 4), then A again (latest 5), the
        // addresses stay A, B while port and TXT come from A.
        const Appearance* latest =
            *std::max_element(resolvedOnes.begin(), resolvedOnes.end(),
                              [](const Appearance* l, const Appearance* r) { return l->latest < r->latest; });
        ResolvedService service;
        service.instanceName = latest->name;
        service.port = *latest->port;
        if (latest->hasTxt) service.txt = latest->txt;
        // Each address was built with its own appearance's port, which may differ from
        // service.port.
        for (const Appearance* a : resolvedOnes) service.addresses.push_back(a->address);
        browser.serviceResolved(key, service);
    }

    static void clientChanged(AvahiClient*, AvahiClientState state, void* context) {
        // Losing the daemon ends the search as one that could not be made.
        if (state == AVAHI_CLIENT_FAILURE) static_cast<State*>(context)->fail();
    }

    static void browsed(AvahiServiceBrowser*, AvahiIfIndex interface, AvahiProtocol protocol, AvahiBrowserEvent event,
                        const char* name, const char* type, const char* domain, AvahiLookupResultFlags, void* context) {
        auto* self = static_cast<State*>(context);
        switch (event) {
        case AVAHI_BROWSER_NEW: self->found(interface, protocol, name, type, domain); break;
        case AVAHI_BROWSER_REMOVE: self->removed(interface, protocol, name, type, domain); break;
        case AVAHI_BROWSER_FAILURE: self->fail(); break;
        case AVAHI_BROWSER_ALL_FOR_NOW:
        // Neither event ends the search, as more services may appear until the time is up.
        case AVAHI_BROWSER_CACHE_EXHAUSTED: break;
        }
    }

    static void resolved(AvahiServiceResolver*, AvahiIfIndex, AvahiProtocol, AvahiResolverEvent event, const char*,
                         const char*, const char*, const char*, const AvahiAddress* address, uint16_t port,
                         AvahiStringList* txt, AvahiLookupResultFlags, void* context) {
        auto* appearance = static_cast<Appearance*>(context);
        State* self = appearance->search;
        // After an earlier success a failure changes nothing: the known data and the resolver both
        // stay.
        if (event != AVAHI_RESOLVER_FOUND || !address) {
            // A failed resolution contributes nothing; its resolver is done.
            if (!appearance->port) self->stopResolving(*appearance);
            return;
        }
        // Must run before port is set, because an empty port is what marks the first resolution.
        if (!appearance->port) appearance->order = ++self->turn;
        appearance->latest = ++self->turn;
        appearance->port = port;
        appearance->hasTxt = txt != nullptr;
        appearance->txt = txtStrings(txt);
        appearance->address = socketAddressOf(*address, port);
        // The deadline has been met, so only the timeout goes; the resolver stays and can report
        // later changes.
        if (appearance->timeout) avahi_simple_poll_get(self->poll)->timeout_free(appearance->timeout);
        appearance->timeout = nullptr;
        self->recompute(appearance->key);
    }

    static void resolveTimedOut(AvahiTimeout*, void* context) {
        auto* appearance = static_cast<Appearance*>(context);
        // Cleared ahead of stopResolving, which would free any timeout still set.
        appearance->timeout = nullptr;  // a fired timeout is freed with the poll, not here
        if (!appearance->port) appearance->search->stopResolving(*appearance);
    }

    // The normal end: the loop is left without reporting a failure.
    static void ended(AvahiTimeout*, void* context) { avahi_simple_poll_quit(static_cast<State*>(context)->poll); }
};

AvahiSearch::AvahiSearch(Browser& browser) : m_state(std::make_unique<State>(browser)) {}

// Goes from dependants to what they use: resolvers and service browser before the client, which
// would otherwise free them itself, and the client before the poll it runs on.
AvahiSearch::~AvahiSearch() {
    State& s = *m_state;
    for (auto& appearance : s.appearances)
        if (appearance.resolver) avahi_service_resolver_free(appearance.resolver);
    if (s.serviceBrowser) avahi_service_browser_free(s.serviceBrowser);
    if (s.client) avahi_client_free(s.client);
    // Freeing the poll frees every timeout still registered with it.
    if (s.poll) avahi_simple_poll_free(s.poll);
}

void AvahiSearch::run(std::chrono::milliseconds duration) {
    State& s = *m_state;
    s.poll = avahi_simple_poll_new();
    if (!s.poll) return s.browser.searchNotStarted();
    const AvahiPoll* api = avahi_simple_poll_get(s.poll);
    int error = 0;
    s.client = avahi_client_new(api, AvahiClientFlags(0), &State::clientChanged, &s, &error);
    // browser.failed() is asked as well because the client callback can already run inside
    // avahi_client_new. An early return leaves whatever was created to the destructor.
    if (!s.client || s.browser.failed()) return s.browser.searchNotStarted();
    // The string copies guarantee the terminating NUL that a string_view does not promise, and
    // they live until the call returns.
    s.serviceBrowser =
        avahi_service_browser_new(s.client, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, std::string(kServiceType).c_str(),
                                  std::string(kDomain).c_str(), AvahiLookupFlags(0), &State::browsed, &s);
    if (!s.serviceBrowser) return s.browser.searchNotStarted();
    // The duration counts from here, after the setup.
    const timeval when = afterNow(duration);
    s.end = api->timeout_new(api, &when, &State::ended, &s);
    if (!s.end) return s.browser.searchNotStarted();
    // Blocks until ended or fail asks the poll to quit, or polling itself fails.
    avahi_simple_poll_loop(s.poll);
}

}  // namespace vessik::beaconseek
