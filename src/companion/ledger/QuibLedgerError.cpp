#include "companion/ledger/QuibLedgerError.h"

#include "companion/ledger/LedgerText.h"

namespace vessik {

std::string QuibLedgerError::sourceText() const {
    switch (m_code) {
    case Code::invalid: return "QUIB 驻留账本未通过校验，原数据保留。";
    case Code::fork: return "QUIB 账本存在分歧，已停止写入，不会选择较长分支覆盖。";
    case Code::notWriter: return "QUIB 驻留在其他设备，本端只同步展示。";
    case Code::eggResidenceLocked: return "蛋会留在原驻留地，孵化后才会旅行。";
    }
    return "QUIB 驻留账本未通过校验，原数据保留。";
}

std::string QuibLedgerError::errorDescription() const { return LedgerText::localized(sourceText()); }

const char* QuibLedgerError::what() const noexcept {
    switch (m_code) {
    case Code::invalid: return "QuibLedgerError.invalid";
    case Code::fork: return "QuibLedgerError.fork";
    case Code::notWriter: return "QuibLedgerError.notWriter";
    case Code::eggResidenceLocked: return "QuibLedgerError.eggResidenceLocked";
    }
    return "QuibLedgerError";
}

}  // namespace vessik
