/*
 * Defines the shared flag words, all zero until something sets them.
 */
#include "base/xflag.h"

uint32_t xflag[XFLAG_WORDS] = {};
