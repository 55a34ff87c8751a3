/*
 * Defines the global array of XFLAG_WORDS debug words, all zero at start.
 */
#include "options/xflag.h"

uint32_t xflag[XFLAG_WORDS] = {};
