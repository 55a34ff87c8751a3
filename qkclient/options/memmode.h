// The application frame's choice of memory mode at start-up: the MEMMAN environment variable or the
// "--memman=" argument picks a mode of the memory manager, "--memmantrigger=" arms an allocation
// trigger. Called once, before other threads start.
#pragma once

#include <cstdint>

// The mode flag word named by MEMMAN and the last "--MEMMAN="/"--memman=" argument; 0 for none or
// for an unknown mode (which is reported on the standard error stream).
uint32_t select_memory_mode(int argc, char** argv);

// Selects the mode, initialises the memory manager with it and arms the "--memmantrigger=" trigger.
void init_memory_mode(int argc, char** argv, const char* appname);

// Arms a trigger from its text "tag,pool,count,value" (pool "t" for true); false with a message on
// the standard error stream when the text is not four fields.
bool set_memman_trigger(const char* text);
