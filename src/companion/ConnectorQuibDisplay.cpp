// The display right: which window owns this desktop's endpoint, which view may show the
// companion, and giving a held lease back whenever the display is dropped.
#include <QEventLoop>
#include <QPointer>
#include <QTimer>

#include "common/ExceptionReason.h"
#include "common/PrivateFile.h"
#include "common/Published.h"
#include "companion/CompanionLog.h"
#include "companion/ConnectorQuibModel.h"

namespace vessik {

void ConnectorQuibModel::hideAndRelease() {
    std::optional<Json> held = m_lease;
    hide();
    if (held && !m_pending) static_cast<void>(release(std::move(*held)));
}

QCoro::Task<> ConnectorQuibModel::release(Json lease) {
    std::optional<std::string> endpointOverride;
    if (auto endpointId = lease.find("endpointId"); endpointId != lease.end() && endpointId->is_string())
        endpointOverride = endpointId->get<std::string>();
    Json data = lease.is_object() ? lease : Json::object();
    data.erase("validForMs");
    data["hidden"] = true;
    QPointer<ConnectorQuibModel> self(this);
    try {
        auto releasing = operation("release", std::move(data), std::move(endpointOverride));
        // The slot is taken before the operation's first wait.
        if (m_pending) {
            if (auto id = m_pending->find("operationId"); id != m_pending->end() && id->is_string())
                m_releasing = id->get<std::string>();
        }
        co_await releasing;
    } catch (...) {
        // A lease that is not given back expires on its own.
        qCInfo(lcCompanion) << "display lease not given back:" << exceptionReason(std::current_exception()).c_str();
    }
    if (!self) co_return;
    m_releasing.reset();
    emit releaseEnded();
}

void ConnectorQuibModel::finishReleaseBeforeQuit(std::chrono::milliseconds limit) {
    if (!m_releasing) return;
    QEventLoop waiting;
    QTimer::singleShot(limit, &waiting, &QEventLoop::quit);
    connect(this, &ConnectorQuibModel::releaseEnded, &waiting, &QEventLoop::quit);
    waiting.exec();
    if (!m_releasing || !m_pending) return;
    const auto operationId = m_pending->find("operationId");
    if (operationId == m_pending->end() || *operationId != *m_releasing) return;
    if (auto error = writeFileAtomically(pendingPath(), "{}", 0600)) {
        qCWarning(lcCompanion) << "unanswered release could not be taken back:" << error.message().c_str();
        return;
    }
    qCInfo(lcCompanion) << "release unanswered at quit; the lease runs out on its own";
    m_pending.reset();
    m_releasing.reset();
}

void ConnectorQuibModel::activate(const QUuid& window) {
    if (m_activeWindow == window) {
        start();
        return;
    }
    hideAndRelease();
    m_activeWindow = window;
    m_endpoint = newEndpointId();
    m_registered = false;
    ++m_generation;
    start();
}

void ConnectorQuibModel::deactivate(const QUuid& window) {
    if (m_activeWindow != window) return;
    m_resumeOnlyWhenUnheld = false;
    hideAndRelease();
    m_activeWindow.reset();
    ++m_generation;
}

void ConnectorQuibModel::setForeground(bool foreground) {
    if (foreground == m_foreground) return;
    if (!foreground) {
        m_resumeOnlyWhenUnheld = m_lease.has_value();
        hideAndRelease();
    }
    m_foreground = foreground;
    ++m_generation;
}

// One poll now, beside the loop's; the model is held weakly.
void ConnectorQuibModel::refreshNow() {
    [](QPointer<ConnectorQuibModel> self) -> QCoro::Task<> {
        if (!self) co_return;
        auto refreshing = self->refresh();
        co_await refreshing;
    }(QPointer<ConnectorQuibModel>(this));
}

void ConnectorQuibModel::wake() {
    m_wantsWake = true;
    m_wakeEpoch = m_residenceValue ? std::optional<int64_t>(m_residenceValue->epoch) : std::nullopt;
    refreshNow();
}

void ConnectorQuibModel::hideDesktop() {
    m_wantsWake = false;
    hideAndRelease();
}

void ConnectorQuibModel::rendererUnavailable(ConnectorQuibRendererFailure why) {
    m_rendererAvailable = false;
    m_wantsWake = false;
    hideAndRelease();
    publishChange(*this, [this, why] {
        m_canWake = false;
        m_status = why == ConnectorQuibRendererFailure::engineCannotRun ? kEngineCannotRunStatus
                                                                        : kNoTranslucencyStatus;
    });
}

void ConnectorQuibModel::rendererAvailableAgain() {
    if (m_rendererAvailable) return;
    m_rendererAvailable = true;
    publishChange(*this, [this] { m_status = kInitialStatus; });
    refreshNow();
}

void ConnectorQuibModel::attachGate(const QUuid& gate, ConnectorQuibPresentation presentation, Action hideAction) {
    const auto hides = m_hides;
    for (const auto& [registered, action] : hides) {
        if (action) action();
    }
    m_hides[gate] = std::move(hideAction);
    m_gateOwner = gate;
    m_gatePresentation = presentation;
}

void ConnectorQuibModel::detachGate(const QUuid& gate) {
    if (auto it = m_hides.find(gate); it != m_hides.end()) {
        Action action = std::move(it->second);
        m_hides.erase(it);
        if (action) action();
    }
    if (m_gateOwner == gate) m_gateOwner.reset();
}

bool ConnectorQuibModel::visible(const QUuid& window, const QUuid& gate, ConnectorQuibPresentation presentation) const {
    if (!m_rendererAvailable) return false;
    if (m_gateOwner != gate) return false;
    if (m_gatePresentation != presentation) return false;
    if (!m_foreground) return false;
    if (presentation == ConnectorQuibPresentation::personal) return hasDisplayRight(window);
    return m_guide && !m_quibID;
}

bool ConnectorQuibModel::hasDisplayRight(const QUuid& window) const {
    if (!m_rendererAvailable) return false;
    if (m_activeWindow != window) return false;
    if (!m_foreground) return false;
    if (m_guide) return false;
    if (!m_quibID) return false;
    if (m_residenceValue && m_residenceValue->requiresBirthReturn()) return false;
    return m_deadline && m_clock->monotonic() < *m_deadline;
}

bool ConnectorQuibModel::canRoam() const {
    if (m_guide || !m_quibID) return false;
    auto stage = m_state.find("stage");
    if (stage == m_state.end() || !stage->is_string() || stage->get<std::string>() != "quib") return false;
    auto satiety = m_state.find("satiety");
    if (satiety == m_state.end() || !satiety->is_number_integer()) return false;
    if (!satiety->is_number_unsigned() && satiety->get<int64_t>() < 3) return false;
    if (auto sick = m_state.find("sickAt"); sick != m_state.end() && sick->is_number()) return false;
    double sleepUntil = 0;
    if (auto sleep = m_state.find("sleepUntil"); sleep != m_state.end() && sleep->is_number())
        sleepUntil = sleep->get<double>();
    return sleepUntil <= static_cast<double>(m_clock->wallMs());
}

}  // namespace vessik
