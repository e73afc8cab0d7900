// What the log may show of the PC's bytes. The pairing answer that follows
// "AT+AUTHKEY=" (one unexamined byte and the 20-byte auth key) is never
// logged: the challenge stays valid, so a logged answer could be replayed.
#pragma once

// Feeds the next received chunk, in the order of the stream, before any line
// shows it; marks where its first secret byte lies. `starts_request`: the
// chunk begins a request of the command table, which ends any secret still
// open from the chunks before it. Main thread only.
void dr_secrets_take_chunk(const char* chunk, int n, bool starts_request);
// Forgets the stream: a new one starts with the next chunk.
void dr_secrets_reset();
// How many leading bytes of `text` (the current chunk, a copy of it with the
// reply after it, or a piece of it) a log line may show.
int dr_loggable_request_length(const char* text, int length);
