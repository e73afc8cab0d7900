// The host property store: any store bytes (of any size), then a key and a
// value. The input's parts ("|~|"): store, key, value. property_get and
// property_set are compared with a model of the store's rule: the first line
// that starts with "key=" holds the key; a set replaces that line (or appends
// one) and leaves every other byte as it was; a refused set leaves the store
// untouched.
#include <string.h>

#include <string>

#include "platform/properties.h"
#include "support/fuzz_phone.h"
#include "platform/paths.h"

using namespace varn_fuzz;

namespace {

// Start and end (past its line end, or the store's end) of the first line of `key`.
bool find_line(const std::string& store, const std::string& key, size_t& start, size_t& end) {
    for (size_t line = 0; line < store.size();) {
        size_t nl = store.find('\n', line);
        size_t stop = nl == std::string::npos ? store.size() : nl;
        if (store.compare(line, key.size() + 1, key + "=") == 0 && stop - line > key.size()) {
            start = line;
            end = nl == std::string::npos ? store.size() : nl + 1;
            return true;
        }
        line = nl == std::string::npos ? store.size() : nl + 1;
    }
    return false;
}

std::string model_get(const std::string& store, const std::string& key, const std::string& fallback) {
    size_t start, end;
    if (!find_line(store, key, start, end)) return fallback;
    std::string value = store.substr(start + key.size() + 1, end - start - key.size() - 1);
    if (!value.empty() && value.back() == '\n') value.pop_back();
    if (value.empty()) return fallback;
    value = value.substr(0, PROPERTY_VALUE_MAX - 1);
    return value.substr(0, value.find('\0'));  // what the caller sees of a value with a zero byte
}

bool valid(const std::string& key, const std::string& value) {
    return !key.empty() && key.size() < PROPERTY_KEY_MAX && value.size() < PROPERTY_VALUE_MAX &&
           key.find_first_of("=\n#") == std::string::npos && key.find('\0') == std::string::npos &&
           value.find('\n') == std::string::npos && value.find('\0') == std::string::npos;
}

std::string model_set(const std::string& store, const std::string& key, const std::string& value) {
    std::string line = key + "=" + value + "\n";
    size_t start, end;
    if (find_line(store, key, start, end)) return store.substr(0, start) + line + store.substr(end);
    return store + (store.empty() || store.back() == '\n' ? "" : "\n") + line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<std::string_view> parts = split_parts(data, size);
    if (parts.size() != 3) return 0;
    Input input;
    // Long stores matter (blocks of 4 KiB): a short store is repeated to reach past a block edge.
    std::string store(parts[0]);
    if (!store.empty() && store.size() < 64 && store[0] == '*') store = std::string(5000, 'a') + "\n" + store;
    std::string key(parts[1]), value(parts[2]);
    put_file(varn_paths::rel::kPropertyStore, store);

    if (valid(key, "")) {
        char got[PROPERTY_VALUE_MAX];
        property_get(key.c_str(), got, "<unset>");
        std::string want = model_get(store, key, "<unset>");
        if (want != got) fail("get %s: \"%s\", the model says \"%s\"", key.c_str(), got, want.c_str());
    }
    if (key.find('\0') != std::string::npos || value.find('\0') != std::string::npos) return 0;
    int rc = property_set(key.c_str(), value.c_str());
    std::string after = read_file(varn_paths::rel::kPropertyStore);
    if (!valid(key, value)) {
        if (rc != -1 || after != store) fail("a refused set (%s) returned %d or changed the store", key.c_str(), rc);
        return 0;
    }
    if (rc != 0) fail("set %s failed", key.c_str());
    if (after != model_set(store, key, value))
        fail("set %s: the store of %zu bytes became %zu bytes, the model says %zu", key.c_str(), store.size(),
             after.size(), model_set(store, key, value).size());
    return 0;
}
