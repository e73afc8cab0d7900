// Text put into XML content or attribute values.
#pragma once

#include <string>
#include <string_view>

namespace varn_text {

// Replaces the five characters XML predefines as entities, so the result fits element content and
// attributes in either quote style. Escaped input is escaped again: &lt; becomes &amp;lt;.
inline std::string xml_escape(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&apos;"; break;
            default: out += c;
        }
    }
    return out;
}

}  // namespace varn_text
