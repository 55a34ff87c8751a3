/*
 * Checks the exact DOT text of a dump, line order included. A small node class with blue "has"
 * edges is dumped into a memory stream, and the result is compared with lines built from the
 * objects' own ids. The cases cover a plain object, a node reached by two paths, and a cycle.
 */
#include "base/graphdump.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "text/ustring.h"

namespace {

std::string id_of(const graphable& g) {
  ustring id;
  g.graphid(id);
  return id.c_str();
}

std::string dump(const graphable& g, const char* root) {
  char* text = nullptr;
  size_t size = 0;
  FILE* f = open_memstream(&text, &size);
  g.graphdump(f, ustring(root));
  // Closing flushes the stream and settles text and size, so both are read only after this. The
  // buffer was allocated by open_memstream and the caller must free it.
  fclose(f);
  std::string out(text, size);
  free(text);
  return out;
}

// A node with a name and children, shown in the graph.
class named : public countptr {
 public:
  explicit named(const char* name) : name_(name) {}
  std::vector<const named*> children;
  void graphlabel(ustring& out) const override { out = name_; }
  void graphcolor(ustring& out) const override { out = "green"; }
  void graphchildren(graphcontext& context) const override {
    for (const named* c : children) graphedge(context, c, ustring("blue"), ustring("has"));
  }

 private:
  const char* name_;
};

std::string node_line(const named& n, const char* label) {
  return "\t" + id_of(n) + " [label=\"" + label + "\",style=filled,color=green];\n";
}
std::string edge_line(const named& from, const named& to) {
  return "\t" + id_of(from) + " -> " + id_of(to) + " [label=\"has\", color=blue];\n";
}

TEST(graphdump, plain_object_gives_four_lines) {
  countptr plain;
  std::string id = id_of(plain);
  char expected[32];
  // The id holds the address of the graphable base, so the pointer is cast to that type before it
  // becomes void.
  snprintf(expected, sizeof expected, "G%p", static_cast<const void*>(static_cast<const graphable*>(&plain)));
  EXPECT_EQ(id, expected);
  EXPECT_EQ(dump(plain, "root"),
            "digraph G {\n"
            "\troot -> " +
                id +
                ";\n"
                "\t" +
                id +
                " [label=\"???\",style=filled,color=white];\n"
                "}\n");
}

TEST(graphdump, shared_grandchild_is_written_once_with_both_edges) {
  named top("top"), a("a"), b("b"), shared("shared");
  top.children = {&a, &b};
  a.children = {&shared};
  b.children = {&shared};
  // Follow the recursion: top visits a, which writes shared, then its edge, then itself. When b
  // reaches shared again only the edge line appears, and top's node line closes the list.
  EXPECT_EQ(dump(top, "start"), "digraph G {\n\tstart -> " + id_of(top) + ";\n" + node_line(shared, "shared") +
                                    edge_line(a, shared) + node_line(a, "a") + edge_line(top, a) +
                                    edge_line(b, shared) + node_line(b, "b") + edge_line(top, b) +
                                    node_line(top, "top") + "}\n");
}

TEST(graphdump, a_cycle_ends_at_the_first_visit_and_keeps_its_closing_edge) {
  named top("top"), child("child");
  top.children = {&child};
  child.children = {&top};
  EXPECT_NE(id_of(top), id_of(child));
  // The child's edge back to top comes first, because top is already marked as seen but its own
  // node line waits until its children are done.
  EXPECT_EQ(dump(top, "r"), "digraph G {\n\tr -> " + id_of(top) + ";\n" + edge_line(child, top) +
                                node_line(child, "child") + edge_line(top, child) + node_line(top, "top") + "}\n");
}

}  // namespace
