/*
 * Translates between atom names and numbers, with a blocking round trip to the server for each
 * name not yet cached. Both lookups share one cache, so an atom made by one is then known to the
 * other.
 */
#include "platform/x11/AtomCache.h"

#include <cstdint>

#include "platform/x11/XcbReply.h"

namespace vessik::x11 {

xcb_atom_t AtomCache::intern(std::string_view name) const { return ask(name, false); }

xcb_atom_t AtomCache::find(std::string_view name) const { return ask(name, true); }

xcb_atom_t AtomCache::ask(std::string_view name, bool onlyIfExists) const {
    const std::string key(name);
    if (const auto known = m_known.find(key); known != m_known.end()) return known->second;
    const XcbReply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(
        m_connection,
        xcb_intern_atom(m_connection, onlyIfExists ? 1 : 0, static_cast<std::uint16_t>(key.size()), key.data()),
        nullptr));
    const xcb_atom_t atom = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
    // Absence is not cached, or a client that makes the atom later would stay unseen.
    if (atom != XCB_ATOM_NONE) m_known.emplace(key, atom);
    return atom;
}

std::string atomName(xcb_connection_t* connection, xcb_atom_t atom) {
    const XcbReply<xcb_get_atom_name_reply_t> reply(
        xcb_get_atom_name_reply(connection, xcb_get_atom_name(connection, atom), nullptr));
    if (!reply) return {};
    // The name in the reply has no terminating NUL, so its length must be passed.
    return std::string(xcb_get_atom_name_name(reply.get()),
                       static_cast<std::size_t>(xcb_get_atom_name_name_length(reply.get())));
}

}  // namespace vessik::x11
