// The graph operations of graphable: the traversal common to every class.
#include "base/graphdump.h"

#include "text/ustring.h"

// The root line comes first and names the id before its node line exists, which DOT allows. The
// seen table is shared through the context by every call below.
void graphable::graphdump(FILE* stream, const ustring& root) const {
  // The seen table lives for this dump only.
  tassoc<scalar<const graphable*>, bool> seen;
  graphcontext context{stream, &seen};
  fprintf(stream, "digraph G {\n");
  ustring id;
  graphid(id);
  fprintf(stream, "\t%s -> %s;\n", root.c_str(), id.c_str());
  graphnode(context);
  fprintf(stream, "}\n");
}

void graphable::graphnode(graphcontext& context) const {
  bool present = false;
  // The object is marked before its children are visited, so a cycle leading back here returns at
  // once instead of recursing forever.
  if (!context.seen->add(this, true, present)) return;
  graphchildren(context);
  ustring id, label, color;
  graphid(id);
  graphlabel(label);
  graphcolor(color);
  fprintf(context.stream, "\t%s [label=\"%s\",style=filled,color=%s];\n", id.c_str(), label.c_str(), color.c_str());
}

void graphable::graphchildren(graphcontext&) const {}

void graphable::graphedge(graphcontext& context, const graphable* child, const ustring& color,
                          const ustring& label) const {
  // A child already seen returns without output, yet the edge below is still written. The child
  // must not be null.
  child->graphnode(context);
  ustring from, to;
  graphid(from);
  child->graphid(to);
  fprintf(context.stream, "\t%s -> %s [label=\"%s\", color=%s];\n", from.c_str(), to.c_str(), label.c_str(),
          color.c_str());
}
