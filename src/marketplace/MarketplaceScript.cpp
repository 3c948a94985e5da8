/*
 * Runs one marketplace operation as a child process and turns its ending into a value or a reason
 * code. run() fills a ChildRequest from the invocation, blocks in runChild() and passes the result
 * to judge(), which either unpacks the envelope on standard output or turns to the report on
 * standard error. No state is kept between runs, and the logging does not alter the outcome.
 */
#include "marketplace/MarketplaceScript.h"

#include <cstring>

#include "common/StrictJson.h"
#include "marketplace/MarketplaceLog.h"

namespace vessik::MarketplaceScript {

namespace {

Outcome failure(std::string code) { return {false, {}, std::move(code)}; }

// An overflowed report is not parsed at all; it gives the generic code, as does one without a
// usable "code".
Outcome reportedFailure(const ChildResult& result) {
    if (result.errorOverflowed) return failure(kOperationFailed);
    return failure(reportedCode(result.error).value_or(kOperationFailed));
}

}  // namespace

std::string nodePath(const std::string& runtimeFolder) { return runtimeFolder + "/node"; }
std::string scriptPath(const std::string& runtimeFolder) { return runtimeFolder + "/bin/mcp-marketplace.mjs"; }

std::vector<std::string> arguments(const Invocation& invocation) {
    // The script path must come first: node runs that file and hands the words after it to the
    // script.
    std::vector<std::string> words{scriptPath(invocation.runtimeFolder),
                                   invocation.operation,
                                   "--state-directory",
                                   invocation.stateDirectory,
                                   "--app",
                                   invocation.app};
    if (invocation.id) {
        words.push_back("--id");
        words.push_back(*invocation.id);
    }
    return words;
}

std::optional<std::string> reportedCode(std::string_view errorOutput) {
    try {
        // The whole of standard error must be one JSON document, so a plain warning line ahead of
        // the object leaves no code to report.
        const json::Json report = json::parse(errorOutput);
        if (!report.is_object()) return std::nullopt;
        const auto code = report.find("code");
        // An empty code names nothing the user could report.
        if (code == report.end() || !code->is_string() || code->get_ref<const std::string&>().empty())
            return std::nullopt;
        return code->get<std::string>();
    } catch (const json::JsonError&) {
        return std::nullopt;
    }
}

// The order of the checks sets the verdict: a run that timed out gets the generic code even if it
// had written a report, and output is parsed only after exit status 0 without overflow.
Outcome judge(const ChildResult& result) {
    if (result.ending == ChildResult::Ending::notStarted) return failure(kStartFailed);
    if (result.timedOut) return failure(kOperationFailed);
    if (!result.exitedWith(0) || result.outputOverflowed) return reportedFailure(result);

    json::Json envelope;
    try {
        envelope = json::parse(result.output);
    } catch (const json::JsonError&) {
        return failure(kReplyNotJson);  // standard error is not consulted
    }
    if (!envelope.is_object() && !envelope.is_array()) return failure(kReplyNotJson);
    // A top-level array is JSON but no envelope, so the report is consulted; a bare number or
    // string has already ended as kReplyNotJson.
    if (!envelope.is_object()) return reportedFailure(result);
    const auto ok = envelope.find("ok");
    const auto value = envelope.find("value");
    // "ok" must be the boolean true, not 1 or "true", but "value" need only be present:
    // {"ok":true,"value":null} succeeds with the text null.
    if (ok == envelope.end() || !ok->is_boolean() || !ok->get<bool>() || value == envelope.end())
        return reportedFailure(result);
    try {
        return {true, json::dump(*value), {}};
    } catch (const json::JsonError&) {
        return failure(kReplyInvalid);
    }
}

Outcome run(const Invocation& invocation) {
    ChildRequest request;
    request.program = nodePath(invocation.runtimeFolder);
    request.arguments = arguments(invocation);
    request.standardInput = invocation.request;
    request.outputCap = kOutputLimit;
    request.errorOutput = ChildRequest::ErrorOutput::capture;
    request.errorCap = kErrorLimit;
    request.timeout = invocation.watchdog;
    request.cancelFd = invocation.cancelFd;

    const ChildResult result = runChild(request);
    const Outcome outcome = judge(result);
    if (result.ending == ChildResult::Ending::notStarted)
        qCWarning(lcMarketplace).noquote() << "script" << QString::fromStdString(invocation.operation)
                                           << "did not start:" << std::strerror(result.startErrno);
    else if (result.timedOut)
        qCWarning(lcMarketplace).noquote() << "script" << QString::fromStdString(invocation.operation)
                                           << "ended by the watchdog after" << invocation.watchdog.count() << "ms";
    else if (!outcome.ok)
        qCInfo(lcMarketplace).noquote() << "script" << QString::fromStdString(invocation.operation)
                                        << "failed:" << QString::fromStdString(outcome.code) << "exit"
                                        << result.exitStatus << "signal" << result.signal << "output bytes"
                                        << result.output.size() << (result.outputOverflowed ? "(over the limit)" : "");
    return outcome;
}

}  // namespace vessik::MarketplaceScript
