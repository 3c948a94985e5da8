#pragma once

#include <xcb/xcb.h>

#include <string>
#include <string_view>
#include <unordered_map>

namespace vessik::x11 {

// Atom numbers of one connection by name. An atom keeps its number for the server's life, so
// each is asked for once; an atom that does not exist yet is asked for again next time, since a
// client may make it meanwhile. Not thread-safe.
class AtomCache {
public:
    explicit AtomCache(xcb_connection_t* connection) : m_connection(connection) {}

    // The atom, made when the server does not know it yet (to set a property or send a message).
    // XCB_ATOM_NONE only when the server does not answer.
    xcb_atom_t intern(std::string_view name) const;
    // The atom only when some client has made it (to read what others set); XCB_ATOM_NONE otherwise.
    xcb_atom_t find(std::string_view name) const;

private:
    xcb_atom_t ask(std::string_view name, bool onlyIfExists) const;

    xcb_connection_t* m_connection;
    mutable std::unordered_map<std::string, xcb_atom_t> m_known;
};

// The atom's name; empty when the server knows no such atom.
std::string atomName(xcb_connection_t* connection, xcb_atom_t atom);

}  // namespace vessik::x11
