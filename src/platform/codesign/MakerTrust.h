#pragma once

#include <string_view>

// The build's code-signing settings: the maker's anchor certificate, its team identifier and
// the prefix of the signing identifiers of its components.
namespace vessik::codesign {

std::string_view makerAnchorPem();
std::string_view makerTeamID();
std::string_view componentPrefix();

}  // namespace vessik::codesign
