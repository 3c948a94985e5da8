#pragma once

#include <string>
#include <vector>

#include "helpers/tools/linkscout/NetworkView.h"

namespace vessik::linkscout {

// The kind of one link from its entry under <sysRoot>/class/net: Wi-Fi when it has "wireless"
// or "phy80211", Ethernet when it is an Ethernet-type link backed by a device and neither a
// bridge nor a tunnel, otherwise other (virtual links, loopback, anything unknown). An entry
// whose "ifindex" is not `index` describes some other link and counts as other.
LinkKind classifyLink(const std::string& sysRoot, const std::string& name, unsigned index);

// Every link of this network namespace except loopback, in the order the system lists them.
std::vector<Link> surveyLinks(const std::string& sysRoot);

}  // namespace vessik::linkscout
