// The daemon's entry: announce, install the signal handlers, drop to the
// system user, start the relay and serve the data-router link.
#pragma once

int dr_main();
void dr_Sigchld_handler(int signo);
void dr_term_handler(int signo);
void dr_broken_pipe_handler(int signo);
void switchUser();
