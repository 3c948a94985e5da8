#pragma once

#include <string_view>

namespace vessik::QuibSharedCoreIdentity {

// Identify the shared ledger core; nothing in the system reads them.
inline constexpr std::string_view version = "2.0.0";
inline constexpr std::string_view sourceSHA256 = "0332f1185eb49c088053927fd547e862e212e9ae54e85091e1b45a7f0c5542d3";

}  // namespace vessik::QuibSharedCoreIdentity
