// Broadcasts to the companion apps: one `am` command line run through the
// shell in a child, given two seconds, then killed.
#pragma once

int dr_send_intent(const char* command_line);
int dr_process_varn_app(int start);
