/*
 * Runs marketplace operations as child scripts and publishes their results as state for the sheet.
 * A public operation passes a lambda to work(), which holds the busy flag, turns a thrown failure
 * code into the message line and emits changed(). Inside it, call() runs one script on a detached
 * thread and resumes with its reply, which is decoded before any state is replaced. The model can
 * be destroyed while a script runs, so code that resumes checks for that before it touches a
 * member. ChildRunGroup ties the running scripts to the model, so that they end with it or with
 * the application.
 */
#include "marketplace/ConnectorMarketplaceModel.h"

#include <optional>
#include <system_error>
#include <utility>

#include <QCoreApplication>
#include <QPointer>

#include "marketplace/MarketplaceLog.h"
#include "marketplace/MarketplaceScript.h"
#include "platform/background/InBackground.h"
#include "platform/bundle/MainBundle.h"

namespace vessik {

namespace {

// A failed step: ends the operation at once with this code.
struct OperationFailure {
    std::string code;
};
// The model went away while a script ran; nothing may be touched any more.
struct ModelGone {};

// Decodes a reply and turns a JSON error into the failure that work() handles. Callers assign only
// the returned value, so a malformed reply leaves the earlier lists as they were.
template <class Decode>
auto decodeReply(const std::string& value, Decode decode) {
    try {
        return decode(value);
    } catch (const json::JsonError& error) {
        qCInfo(lcMarketplace) << "reply does not decode:" << error.what();
        throw OperationFailure{MarketplaceScript::kReplyInvalid};
    }
}

// Each text with the code after it, as one sentence for the catalog.
const std::map<std::string, std::string>& failureTexts() {
    static const std::map<std::string, std::string> texts{
        {"MCP_NPM_NOT_AVAILABLE", "此宿主尚未找到 npm，暂时无法安装这个本地服务。（{0}）"},
        {"MCP_REQUIRED_FIELD", "请填写所有必填项。（{0}）"},
        {"MCP_AUTHORIZATION_REQUIRED", "请填写服务要求的有效凭据后重试。（{0}）"},
        {"MCP_KEY_UNAVAILABLE", "已保存凭据的保护密钥暂时无法读取，原配置保留。（{0}）"},
        {"MCP_OPERATION_BUSY", "还有操作进行中，请稍后再试。（{0}）"},
        {"MCP_SECURE_STORE_UNAVAILABLE", "系统安全存储暂时不可用，未保存凭据。（{0}）"},
    };
    return texts;
}

}  // namespace

ConnectorMarketplaceModel::ScriptHost ConnectorMarketplaceModel::bundleHost() {
    // The folder is looked up for each run, not once at construction.
    return {[]() -> std::optional<std::string> {
                const auto bundle = MainBundle::current();
                return bundle ? bundle->resourceFolder() : std::nullopt;
            },
            MarketplaceScript::kWatchdog};
}

ConnectorMarketplaceModel::ConnectorMarketplaceModel(std::string directory, QObject* parent)
    : ConnectorMarketplaceModel(std::move(directory), bundleHost(), parent) {}

ConnectorMarketplaceModel::ConnectorMarketplaceModel(std::string directory, ScriptHost host, QObject* parent)
    : QObject(parent),
      m_directory(std::move(directory)),
      m_host(std::move(host)),
      m_scripts(std::make_shared<ChildRunGroup>()) {
    // A script still running when the application quits would outlive it in its own group.
    if (auto* application = QCoreApplication::instance())
        connect(application, &QCoreApplication::aboutToQuit, this, &ConnectorMarketplaceModel::endScripts);
}

ConnectorMarketplaceModel::~ConnectorMarketplaceModel() { endScripts(); }

// Runs on aboutToQuit and again from the destructor; the second call finds the group ended and
// returns at once. Otherwise it blocks the calling thread for up to kScriptEndLimit.
void ConnectorMarketplaceModel::endScripts() {
    if (m_scripts->ended()) return;
    // The runs end their groups as their watchdog would: SIGTERM, SIGKILL after the grace.
    if (!m_scripts->endAll(kScriptEndLimit))
        qCWarning(lcMarketplace) << "a marketplace script had not ended when the application quit";
}

// Keeps the template and the code apart, so the catalog can find the sentence by its own entry.
// For "MCP_OPERATION_BUSY" text() gives "还有操作进行中，请稍后再试。（MCP_OPERATION_BUSY）"; a code without an
// entry gets the general sentence.
UIText ConnectorMarketplaceModel::failureMessage(const std::string& code) {
    const auto& texts = failureTexts();
    const auto found = texts.find(code);
    return {found != texts.end() ? found->second : "操作未完成，原配置保留。（{0}）", {code}};
}

std::optional<std::string> ConnectorMarketplaceModel::message() const {
    if (!m_message) return std::nullopt;
    return m_message->text();
}

// Only stores the text; search() reads it when it builds its request.
void ConnectorMarketplaceModel::setQuery(std::string query) {
    if (query == m_query) return;
    m_query = std::move(query);
    emit changed();
}

void ConnectorMarketplaceModel::setEditing(std::optional<MCPMarketInstallation> editing) {
    m_editing = std::move(editing);
    emit changed();
}

void ConnectorMarketplaceModel::setValues(std::map<std::string, std::string> values) {
    m_values = std::move(values);
    emit changed();
}

void ConnectorMarketplaceModel::setValue(const std::string& key, std::string text) {
    // An unknown key is created empty here, so writing "" to it emits nothing; enable() leaves
    // empty values out anyway.
    auto& stored = m_values[key];
    if (stored == text) return;
    stored = std::move(text);
    emit changed();
}

// Emits nothing itself, so that add() can set its message too and announce both at once. Each
// caller must emit changed() afterwards.
void ConnectorMarketplaceModel::editDefaults(const MCPMarketInstallation& installation) {
    // A key repeated among the fields keeps its first default.
    std::map<std::string, std::string> values;
    for (const auto& field : installation.fields) values.emplace(field.key, field.defaultValue);
    m_values = std::move(values);
    m_editing = installation;
}

void ConnectorMarketplaceModel::openSettings(const MCPMarketInstallation& installation) {
    editDefaults(installation);
    emit changed();
}

void ConnectorMarketplaceModel::setBusy(bool busy) {
    m_busy = busy;
    emit changed();
}

void ConnectorMarketplaceModel::setMessage(std::optional<UIText> message) {
    m_message = std::move(message);
    emit changed();
}

// The frame of every public operation. The operation is taken by value and so lives in this
// coroutine's frame, which keeps the lambda's captures valid across its suspensions.
QCoro::Task<> ConnectorMarketplaceModel::work(Operation operation) {
    if (m_busy) co_return;
    QPointer self(this);
    // Set before the first suspension, so a call that arrives while the script runs sees it and
    // returns.
    m_busy = true;
    m_message.reset();
    emit changed();
    std::optional<std::string> failure;
    try {
        co_await operation();
    } catch (const OperationFailure& error) {
        failure = error.code;
    } catch (const ModelGone&) {
        // The model no longer exists here, so not even the busy flag may be reset.
        co_return;
    }
    if (!self) co_return;
    // Replaces a notice the operation set earlier: when add() succeeds but the list cannot be read
    // again, the failure is what remains visible.
    if (failure) m_message = failureMessage(*failure);
    m_busy = false;
    emit changed();
}

// Runs one script and returns its reply text. It reports failure by throwing, so it must be
// awaited within work(), which catches both exception types.
QCoro::Task<std::string> ConnectorMarketplaceModel::call(std::string operation, json::Json request,
                                                         std::optional<std::string> id) {
    const auto resources = m_host.resourceFolder ? m_host.resourceFolder() : std::nullopt;
    if (!resources) throw OperationFailure{MarketplaceScript::kComponentUnavailable};
    // Once the group has ended, at quit or destruction, no new script is started.
    if (m_scripts->ended()) throw OperationFailure{MarketplaceScript::kStartFailed};
    MarketplaceScript::Invocation invocation{*resources + "/runtime", operation, m_directory,    kApp,
                                             std::move(id),           {},        m_host.watchdog};
    try {
        // Serialised before the thread starts, so a request that cannot be written ends the
        // operation without running a script.
        invocation.request = json::dump(request);
    } catch (const json::JsonError&) {
        throw OperationFailure{MarketplaceScript::kRequestInvalid};
    }

    // A detached thread, not the shared pool: a script that has not ended must not hold up
    // the application's exit. The run stays a member of the group until its thread ends.
    ChildRunGroup::Member member(m_scripts);
    // Must be read before the member is moved into the lambda below.
    invocation.cancelFd = member.cancelFd();
    // The lambda owns its invocation and its group membership and does not capture the model, so
    // the thread may outlast it.
    auto running = inDetachedThread([invocation = std::move(invocation), member = std::move(member)] {
        return MarketplaceScript::run(invocation);
    });
    QPointer self(this);
    auto ran = co_await std::move(running);
    // Thrown instead of returning, so that readInstalled(), add() and the operation's lambda
    // unwind without running their next lines on a deleted model.
    if (!self) throw ModelGone{};
    std::optional<MarketplaceScript::Outcome> outcome;
    try {
        outcome = ran.take();
    } catch (const std::system_error&) {
        throw OperationFailure{MarketplaceScript::kStartFailed};
    }
    // The script's own code goes on unchanged and selects the sentence in failureMessage().
    if (!outcome->ok) throw OperationFailure{outcome->code};
    co_return outcome->value;
}

// Has no busy check of its own, since it also runs as the last step of other operations; called
// outside work(), its failures would go uncaught.
QCoro::Task<> ConnectorMarketplaceModel::readInstalled() {
    const std::string value = co_await call("list", json::Json::object(), std::nullopt);
    m_installations = decodeReply(value, MCPMarket::decodeInstallations);
    emit changed();
}

QCoro::Task<> ConnectorMarketplaceModel::loadInstalled() {
    return work([this]() { return readInstalled(); });
}

QCoro::Task<> ConnectorMarketplaceModel::search(bool more) {
    return work([this, more]() -> QCoro::Task<> {
        // Without a stored cursor, asking for more sends the same empty cursor as a new search.
        const json::Json request{{"search", m_query}, {"cursor", more ? m_nextCursor.value_or("") : std::string()}};
        const std::string value = co_await call("catalogue", request, std::nullopt);
        MCPMarket::Page page = decodeReply(value, MCPMarket::decodePage);
        if (more) {
            // A further page is added behind the entries already shown; a new search replaces
            // them.
            m_entries.insert(m_entries.end(), page.servers.begin(), page.servers.end());
        } else {
            m_entries = std::move(page.servers);
        }
        m_nextCursor = std::move(page.nextCursor);
        m_catalogueAnswered = true;
        // A stale page still counts as an answer: its entries are shown together with this notice.
        if (page.stale) m_message = UIText{"暂时无法刷新，正在显示上次保存的目录。", {}};
        emit changed();
    });
}

// Called from inside work() by install() and checkUpdate(). It must not go through work() itself,
// where the busy flag already set would drop it.
QCoro::Task<> ConnectorMarketplaceModel::add(MCPMarketEntry entry, MCPMarketChoice choice, bool replace) {
    const json::Json request{{"name", entry.name},  {"version", entry.version}, {"recordDigest", entry.recordDigest},
                             {"kind", choice.kind}, {"index", choice.index},    {"replace", replace}};
    const std::string value = co_await call("add", request, std::nullopt);
    const MCPMarket::Added added = decodeReply(value, MCPMarket::decodeAdded);
    if (added.needsConfiguration) {
        // Opens the editor on the field defaults; enable() later sends what was entered.
        editDefaults(added.installation);
        m_message = UIText{"填写服务要求的配置，保存后即可使用。", {}};
    } else {
        m_message = UIText{"已添加，可在 Dorvo 使用。", {}};
    }
    emit changed();
    co_await readInstalled();
}

QCoro::Task<> ConnectorMarketplaceModel::install(MCPMarketEntry entry, MCPMarketChoice choice) {
    return work([this, entry = std::move(entry), choice = std::move(choice)]() { return add(entry, choice, false); });
}

QCoro::Task<> ConnectorMarketplaceModel::checkUpdate(MCPMarketInstallation installation) {
    return work([this, id = installation.id]() -> QCoro::Task<> {
        const std::string value = co_await call("update-check", json::Json::object(), id);
        const MCPMarket::Update update = decodeReply(value, MCPMarket::decodeUpdate);
        if (update.available) {
            // An available update takes three script runs, "update-check", "add" and "list", under
            // one busy period, with replace set to true.
            co_await add(update.entry, update.choice, true);
        } else {
            m_message = UIText{"已是当前版本。", {}};
            emit changed();
        }
    });
}

QCoro::Task<> ConnectorMarketplaceModel::enable(MCPMarketInstallation installation) {
    return work([this, id = installation.id]() -> QCoro::Task<> {
        json::Json values = json::Json::object();
        for (const auto& pair : m_values)
            if (!pair.second.empty()) values[pair.first] = pair.second;
        json::Json request = json::Json::object();
        request["values"] = std::move(values);
        co_await call("enable", std::move(request), id);
        // Reached only when the script succeeded, so after a failure the editor and the entered
        // values are still there for another try.
        m_editing.reset();
        m_values.clear();
        emit changed();
        co_await readInstalled();
        // Set after the list was read again, so the success line appears only when both runs
        // worked.
        m_message = UIText{"设置已保存，可在 Dorvo 使用。", {}};
        emit changed();
    });
}

QCoro::Task<> ConnectorMarketplaceModel::disable(MCPMarketInstallation installation, bool uninstall) {
    return work([this, id = installation.id, uninstall]() -> QCoro::Task<> {
        // Removing and disabling differ only in the script operation and the closing notice; the
        // reply text is not used, as a failure arrives as an exception.
        co_await call(uninstall ? "uninstall" : "disable", json::Json::object(), id);
        co_await readInstalled();
        m_message = UIText{uninstall ? "已移除，配置和旧文件保留。" : "已停用，后续调用会被拒绝。", {}};
        emit changed();
    });
}

}  // namespace vessik
