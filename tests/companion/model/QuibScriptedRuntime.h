#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "QuibModelFixture.h"
#include <qcoro/qcorotimer.h>

#include "common/StrictJson.h"

namespace vessik::test {

// A clock for the polling loop: time moves only when the test says, and each wait between polls
// ends only once the test lets one more poll begin.
class SteppedQuibClock : public ManualQuibClock {
public:
    QCoro::Task<> sleep(std::chrono::milliseconds duration, const QObject&) const override {
        auto self = const_cast<SteppedQuibClock*>(this);
        self->m_sleeps.push_back(duration);
        while (self->m_ticks == 0) {
            auto waiting = QCoro::sleepFor(std::chrono::milliseconds(2));
            co_await waiting;
        }
        --self->m_ticks;
        self->advance(duration);
    }
    // Lets the loop's current wait end.
    void tick() { ++m_ticks; }
    const std::vector<std::chrono::milliseconds>& sleeps() const { return m_sleeps; }

private:
    int m_ticks = 0;
    std::vector<std::chrono::milliseconds> m_sleeps;
};

// Random draws the test picks (the lowest value unless told otherwise), each one recorded.
class ScriptedQuibRandom : public ConnectorQuibRandom {
public:
    int64_t uniform(int64_t low, int64_t high) const override {
        auto self = const_cast<ScriptedQuibRandom*>(this);
        self->m_draws.emplace_back(low, high);
        return pick ? pick(low, high) : low;
    }
    const std::vector<std::pair<int64_t, int64_t>>& draws() const { return m_draws; }

    std::function<int64_t(int64_t, int64_t)> pick;

private:
    std::vector<std::pair<int64_t, int64_t>> m_draws;
};

// The runtime's companion interface, one answer per path, set by the test. Operations are applied
// once per id and their receipts kept for receipt polls; a route may hold its answer until the
// test releases it.
class QuibScriptedRuntime {
public:
    using Json = nlohmann::json;
    using Route = std::function<Json(const Json& body)>;
    // A route that also reads the request's query (the text after "?", empty when none).
    using QueryRoute = std::function<Json(const Json& body, const std::string& query)>;

    std::string hostDeviceId = QuibStateDirectory::kHostDeviceId;
    std::string hostKeySha256 = QuibStateDirectory::kHostKeySha256;

    // The reply's own fields for each path ("state", "renew", "ready", "offer") and for each
    // operation kind; the identity fields are added. Unset operation kinds are accepted.
    void route(const std::string& name, Route answer) {
        std::lock_guard lock(m_mutex);
        m_routes[name] = std::move(answer);
    }
    void routeWithQuery(const std::string& name, QueryRoute answer) {
        std::lock_guard lock(m_mutex);
        m_queryRoutes[name] = std::move(answer);
    }
    // Holds replies to `name` until release() (the request has reached the runtime by then).
    void hold(const std::string& name) {
        std::lock_guard lock(m_mutex);
        m_held = name;
        m_released = false;
        m_arrived = false;
    }
    bool arrived() const {
        std::lock_guard lock(m_mutex);
        return m_arrived;
    }
    void release() {
        {
            std::lock_guard lock(m_mutex);
            m_released = true;
        }
        m_condition.notify_all();
    }
    int applied(const std::string& kind) const {
        std::lock_guard lock(m_mutex);
        auto it = m_appliedKinds.find(kind);
        return it == m_appliedKinds.end() ? 0 : it->second;
    }
    // The operation envelopes received, in order.
    std::vector<Json> operations() const {
        std::lock_guard lock(m_mutex);
        return m_operations;
    }
    // The request bodies sent to `name` ("renew", "ready", "offer").
    std::vector<Json> bodies(const std::string& name) const {
        std::lock_guard lock(m_mutex);
        auto it = m_bodies.find(name);
        return it == m_bodies.end() ? std::vector<Json>{} : it->second;
    }
    int count(const std::string& name) const { return static_cast<int>(bodies(name).size()); }

    Json withIdentity(Json extra) const {
        Json reply = {{"protocol", "vessik.quib.v1"}, {"hostDeviceId", hostDeviceId}, {"hostKeySha256", hostKeySha256}};
        for (auto& [key, value] : extra.items()) reply[key] = value;
        return reply;
    }

    TestTlsServer::Handler handler() {
        return [this](const TestHttpRequest& request) { return answer(request); };
    }

private:
    TestHttpResponse answer(const TestHttpRequest& request) {
        static const std::regex pathPattern("^/api/v1/quib/([^?]+)(\\?.*)?$");
        std::smatch match;
        if (!std::regex_match(request.target, match, pathPattern)) return TestHttpResponse{404, "{}", {}};
        const std::string path = match[1];
        const Json body = request.body.empty() ? Json::object() : json::parse(request.body);
        std::unique_lock lock(m_mutex);
        std::string name = path;
        std::optional<std::string> operationId;
        if (path.starts_with("operations/")) {
            operationId = path.substr(11);
            if (request.method == "GET") {
                auto known = m_receipts.find(*operationId);
                if (known == m_receipts.end())
                    return TestHttpResponse{404, R"({"error":{"code":"QUIB_OPERATION_NOT_FOUND"}})", {}};
                return TestHttpResponse{200, withIdentity(known->second).dump(), {}};
            }
            name = body.value("kind", std::string());
            m_operations.push_back(body);
            ++m_appliedKinds[name];
        } else {
            m_bodies[name].push_back(body);
        }
        Json fields = Json::object();
        if (auto route = m_queryRoutes.find(name); route != m_queryRoutes.end()) {
            QueryRoute answerWith = route->second;
            const std::string query = match[2].length() > 0 ? std::string(match[2]).substr(1) : std::string();
            lock.unlock();
            fields = answerWith(body, query);
            lock.lock();
        } else if (auto plain = m_routes.find(name); plain != m_routes.end()) {
            Route answerWith = plain->second;
            lock.unlock();
            fields = answerWith(body);
            lock.lock();
        }
        if (operationId) {
            if (!fields.contains("receipt")) fields["receipt"] = {{"state", "accepted"}};
            if (fields["receipt"].is_object()) fields["receipt"]["operationId"] = *operationId;
            m_receipts[*operationId] = fields;
        }
        if (m_held == name) {
            m_arrived = true;
            m_condition.wait_for(lock, std::chrono::seconds(20), [&] { return m_released; });
            m_held.reset();
        }
        return TestHttpResponse{200, withIdentity(fields).dump(), {}};
    }

    mutable std::mutex m_mutex;
    std::condition_variable m_condition;
    std::map<std::string, Route> m_routes;
    std::map<std::string, QueryRoute> m_queryRoutes;
    std::map<std::string, Json> m_receipts;
    std::map<std::string, int> m_appliedKinds;
    std::map<std::string, std::vector<Json>> m_bodies;
    std::vector<Json> m_operations;
    std::optional<std::string> m_held;
    bool m_released = false;
    bool m_arrived = false;
};

}  // namespace vessik::test
