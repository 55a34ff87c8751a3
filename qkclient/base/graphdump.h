// The object graph dump: the context that graphable's graph operations (base/countptr.h) pass
// along while they write a graph as DOT text. Every object is written once however many edges
// lead to it, so cycles end at their first visit; an object's node line follows the lines of
// everything below it, and the edge to a child follows the child's node line.
// Thread safety: one dump runs on one thread; the objects must not change while it runs.
#pragma once

#include <cstdio>

#include "base/countptr.h"
#include "base/tablekeys.h"
#include "base/tassoc.h"

struct graphcontext {
  FILE* stream;
  // The objects already written, by address.
  tassoc<scalar<const graphable*>, bool>* seen;
};
