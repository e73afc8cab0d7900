// Broadcasts to the companion apps: one `am` command line run through the
// shell in a child, given two seconds, then killed.
#pragma once

int dr_send_intent(const char* command_line);
int dr_process_varn_app(int start);
// Runs a command line with the shell and waits for its end, as the C
// library's system() would but leaving every signal disposition alone.
// Returns the wait status, or -1 when no child could be made or the SIGCHLD
// handler collected it first (the command has ended then all the same).
int dr_run_command(const char* command_line);
