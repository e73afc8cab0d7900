// The handset's system properties, through the C library's property area.
#include "platform/properties.h"

#include <string.h>

#if __has_include(<sys/system_properties.h>)
#include <sys/system_properties.h>
#else
// A C library without the property area (a host test build links a stand-in
// for these two calls); the declarations are the handset's.
#define PROP_VALUE_MAX 92
extern "C" int __system_property_get(const char* name, char* value);
extern "C" int __system_property_set(const char* key, const char* value);
#endif

#include "platform/bounded_buffer.h"

static_assert(PROP_VALUE_MAX == PROPERTY_VALUE_MAX, "one value limit on every platform");

int property_get(const char* key, char* value, const char* default_value) {
    char found[PROP_VALUE_MAX] = "";
    int n = __system_property_get(key, found);
    BoundedBuffer out(value, PROPERTY_VALUE_MAX);
    if (n > 0) out.append_cut(found, strnlen(found, sizeof found - 1));
    else if (default_value) out.append_cut(default_value);
    out.terminate();
    return static_cast<int>(out.size());
}

int property_set(const char* key, const char* value) {
    size_t key_len = strlen(key);
    if (key_len == 0 || key_len >= PROPERTY_KEY_MAX || strlen(value) >= PROPERTY_VALUE_MAX) return -1;
    return __system_property_set(key, value) == 0 ? 0 : -1;
}
