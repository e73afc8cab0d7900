// The storage group: the storage report, df's table squeezed into one line.
#include <stdio.h>
#include <string.h>

#include <map>

#include "check/context.h"

namespace varn_pc::check {

namespace {

Outcome storage_report(Ctx& c) {
    const std::string request = "AT+SIZECHECK=\r";
    std::string raw = c.wire.ask_exact(request, std::string(kOk), 10s);
    if (raw == kOk) return skip("the phone could not run df: OK alone, no listing");
    // The reply was read as far as it differs from OK alone; read the rest.
    if (!ends_with(raw, kOk)) raw += c.wire.read_until([](std::string_view g) { return ends_with(g, kOk); }, 10s);
    // The length test keeps echo and OK from sharing the CR that ends the one and begins the
    // other; the subtraction below would wrap if they did.
    if (!starts_with(raw, request) || !ends_with(raw, kOk) || raw.size() < request.size() + kOk.size())
        return fail_shape("not framed as echo, listing, OK", escape(request) + "<listing>\\r\\nOK\\r\\n", raw);
    std::string listing = raw.substr(request.size(), raw.size() - request.size() - kOk.size());
    if (listing.size() > 1998) return fail_shape("the listing is longer than 1998 bytes", "at most 1998 bytes", listing);
    if (listing.find_first_of(" \n") != std::string::npos)
        return fail_shape("the listing holds a space or a line feed", "columns joined by ':', lines by ';'", listing);
    if (ends_with(listing, ";")) return fail_shape("the listing ends with ';'", "no ';' after the last line", listing);
    std::vector<std::string> lines = split(listing, ';');
    // The header sets the column count for all lines: after "Filesystem:Size:Used" each line that
    // is not empty must split into 3.
    size_t columns = split(lines.front(), ':').size();
    if (columns < 2) return fail_shape("the header line has no columns", "Filesystem:Size:...", lines.front());
    for (const std::string& line : lines)
        if (!line.empty() && split(line, ':').size() != columns)
            return fail_shape("a line has not the header's " + std::to_string(columns) + " columns", lines.front(), line);
    // The header is not a file system, hence one less.
    return pass(std::to_string(lines.size() - 1) + " file systems");
}

Outcome storage_truth(Ctx& c) {
    std::optional<std::string> want = c.truth.storage();
    // A simulated phone without a table means df did not run here; for a handset it means no facts
    // were given.
    if (!want) return c.truth.sim() ? skip("the phone's df could not be run here") : no_truth(c, "the storage table");
    const std::string request = "AT+SIZECHECK=\r";
    Wire::Framed f = c.wire.ask_framed(request, 10s);
    // Must come before the general failure test, because a bare OK has no echo to frame and would
    // be reported as a fault.
    if (!f.ok && f.raw == kOk && want->empty()) return pass();
    if (!f.ok) return f.failure;
    if (f.text != *want) return fail("the listing is not the phone's df table", *want, f.text);
    return pass();
}

}  // namespace

std::vector<Entry> storage_checks() {
    return {
        {{"storage.report", "storage", "storage",
          "the storage report is df's table, columns joined by ':' and lines by ';'", false, 25},
         storage_report},
        {{"storage.truth", "storage", "values", "the storage report is the phone's own df table", false, 25},
         storage_truth},
    };
}

}  // namespace varn_pc::check
