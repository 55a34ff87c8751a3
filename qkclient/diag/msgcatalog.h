// The program's message catalogue: two null-ended tables of message texts, the first numbered
// from 0, the second from 5000 (to 19999, then on from 40000). The product-wide catalogue is
// data this build does not have: the tables shipped here hold no messages, and the program's own
// messages carry their numbers as "<n>" prefixes. Read-only data; any thread.
#pragma once

extern const char* const message_table_first[];
extern const char* const message_table_second[];
