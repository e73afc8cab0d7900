// System properties. On the handset they are the C library's property area.
// Host builds keep them in "<root>/properties", one "name=value" a line, '#'
// starting a comment. Every get reads the file afresh; every set replaces it
// atomically under an advisory lock, so the daemon and the tools (getprop,
// setprop, the simulated phone) never lose one another's writes. The store
// may be of any size; a set rewrites it whole and keeps its mode. A store or
// lock that is not a regular file (a link, a FIFO, a directory) is never
// followed: gets see no properties and sets fail, leaving it as it is.
#pragma once

constexpr int PROPERTY_KEY_MAX = 32;
constexpr int PROPERTY_VALUE_MAX = 92;

// Copies the value (or `default_value`, or "") into `value`, which holds
// PROPERTY_VALUE_MAX bytes; returns the length copied.
int property_get(const char* key, char* value, const char* default_value);
// Returns 0, or -1 when the key or value is too long or the store cannot be
// written (the store is then as it was).
int property_set(const char* key, const char* value);
