// AT+SIZECHECK=: storage size report. The platform's df listing goes to the
// PC squeezed into one line: each run of spaces becomes ':', each line end ';'.
#include <stdio.h>
#include <string.h>

#include "commands/commands.h"
#include "core/at_command.h"
#include "platform/bounded_buffer.h"
#include "platform/log.h"
#include "platform/process.h"
#include "platform/unique_fd.h"

namespace {

constexpr int kWorkSize = 2000;  // the work text holds at most 1999 characters

// Squeezes one line (or a piece of one) onto the end of `work`: spaces are
// dropped, a ':' goes in front of a character that follows a space, and the
// last character of the work text becomes ';'.
void squeeze_line(BoundedBuffer& work, const char* line, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        if (line[i] == ' ') continue;
        if (i > 0 && line[i - 1] == ' ') work.append(':');
        work.append(line[i]);
    }
    if (work.size() > 0) {
        work.truncate(work.size() - 1);
        work.append(';');
    }
}

}  // namespace

int32_t dr_process_size_check(char* buffer, int32_t length) {
    LOGD("[dr_process_size_check] enter the dr_process_size_check\n");
    char line[256];
    char work[kWorkSize];
    memset(line, 0, sizeof line);
    memset(work, 0, sizeof work);

    UniquePipe df(process_popen("df", "re"));
    if (!df) {
        LOGE("[dr_process_size_check] memory size can not be calculated\n");
        return 0;
    }

    BoundedBuffer text(work, kWorkSize - 1);  // the last byte stays zero
    while (fgets(line, sizeof line, df.get())) {
        size_t n = strlen(line);
        LOGD("[dr_process_size_check] (%s) len is :%d \n", line, static_cast<int>(n));
        if (text.size() + n > kWorkSize - 1) {
            LOGD("[dr_process_size_check] l + len >= 2000, break");
            break;
        }
        size_t before = text.size();
        // A squeezed line is never longer than the raw one, so it always fits.
        squeeze_line(text, line, n);
        LOGD("[dr_process_size_check] len is :%d \n", static_cast<int>(before));
        LOGD("[dr_process_size_check] SIZC2 is :%.*s \n", static_cast<int>(text.size()), work);
    }

    // The result is the work text less its last character, the final ';'.
    size_t result_len = text.size() > 0 ? text.size() - 1 : 0;
    LOGD("[dr_process_size_check] final value is :%.*s \n", static_cast<int>(result_len), work);
    LOGD("[dr_process_size_check] sizechecklen is :%d \n", static_cast<int>(result_len));
    int state = df.close();
    LOGD("shall's state is %d", state);

    BoundedBuffer out(buffer, AT_BUFFER_SIZE, static_cast<size_t>(length));
    out.append(work, result_len);
    if (!out.ok()) {
        LOGE("[dr_process_size_check] no room for %d bytes after the request\n", static_cast<int>(result_len));
        return -1;
    }
    return static_cast<int32_t>(out.size());
}
