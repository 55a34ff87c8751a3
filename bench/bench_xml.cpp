// The XML paths of every control message and work order: parsing through xml_message against
// rapidxml's own parse of the same bytes, writing against rapidxml::print of the same tree, and
// entity escaping per byte. Allocations are counted through malloc (the "allocs" counter).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <rapidxml/rapidxml.hpp>
#include <rapidxml/rapidxml_print.hpp>
#include <string>
#include <vector>

#include "file/filemem.h"
#include "malloc_count.h"
#include "xml/xml_message.h"


namespace {

// Both loops run on the length of the text, and i only numbers the elements: flags until half the
// target, then paths until all of it. With a target of 1048576 the flags stop at the first length
// of 524288 or more. The result overshoots the target by at most part of one path line plus the
// closing tags.
std::string workorder_text(size_t target_bytes) {
  std::string t = "<snapup cid=\"client-1\" pid=\"mssql\" pidnum=\"3006\" wid=\"job#2\">\n  <directives>\n";
  for (int i = 0; t.size() < target_bytes / 2; ++i)
    t += "    <flag name=\"option-" + std::to_string(i % 50) + "\" value=\"value &amp; " + std::to_string(i) +
         "\" type=\"string\" pidnum=\"3006\" />\n";
  t += "  </directives>\n  <targetlist>\n";
  for (int i = 0; t.size() < target_bytes; ++i)
    t += "    <path name=\"MSSQLSERVER\\db_" + std::to_string(i) + "\" saveas=\"restored_" + std::to_string(i) +
         "\" />\n";
  t += "  </targetlist>\n</snapup>\n";
  return t;
}

// Gives 100 elements, the root and 99 children, which is the divisor the allocation counter gets
// from elements_of.
std::string control_text() {
  std::string t = "<status cid=\"c\" wid=\"w#1\" id=\"7\">\n";
  for (int i = 0; i < 99; ++i) t += "  <db name=\"db" + std::to_string(i) + "\" state=\"done\" bytes=\"1048576\" />\n";
  return t + "</status>\n";
}

// Counts each '<' that does not begin a closing tag, so a self-closing element counts once. A
// comment or declaration would count too, but the generated texts hold none. Writing the bound as
// i + 1 < size keeps an empty text from wrapping below zero.
int64_t elements_of(const std::string& t) {
  int64_t n = 0;
  for (size_t i = 0; i + 1 < t.size(); ++i) n += t[i] == '<' && t[i + 1] != '/';
  return n;
}

// What the readers of work orders and control messages do after the parse: every attribute of
// every element read by its name.
int64_t read_all(const xml_message& m) {
  int64_t bytes = 0;
  // Each value is looked up again by its name, so the cost of the lookup is part of the
  // measurement. The sum gives the caller a result to keep alive.
  for (const ustring& name : m.keys()) bytes += m.get(name).bytelength();
  for (const xml_messagep& c : m.children) bytes += read_all(*c);
  return bytes;
}

int64_t read_all(const rapidxml::xml_node<char>* n) {
  int64_t bytes = 0;
  for (const rapidxml::xml_attribute<char>* a = n->first_attribute(); a; a = a->next_attribute())
    bytes += static_cast<int64_t>(n->first_attribute(a->name(), a->name_size(), false)->value_size());
  for (const rapidxml::xml_node<char>* c = n->first_node(); c; c = c->next_sibling()) bytes += read_all(c);
  return bytes;
}

void parse_ours(benchmark::State& state, const std::string& text, bool read = false) {
  // Converted before the allocation count is read, so this copy is not charged to the parse.
  ustring input(text);
  int64_t before = g_mallocs.load();
  for (auto _ : state) {
    xml_message m(input, false, false);
    benchmark::DoNotOptimize(m.valid);
    if (read) benchmark::DoNotOptimize(read_all(m));
  }
  state.counters["allocs/element"] =
      static_cast<double>(g_mallocs.load() - before) / static_cast<double>(state.iterations() * elements_of(text));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}

void parse_rapidxml(benchmark::State& state, const std::string& text, bool read = false) {
  std::vector<char> buffer(text.begin(), text.end());
  // rapidxml finds the end of its input by a terminating zero.
  buffer.push_back(0);
  int64_t before = g_mallocs.load();
  for (auto _ : state) {
    // A new document for each parse starts with an empty pool; parsing again into one document
    // would drop the old nodes but keep their pool memory, which would grow with each iteration.
    auto doc = std::make_unique<rapidxml::xml_document<char>>();
    // Without terminators and entity translation the parse leaves the buffer unchanged, so each
    // iteration can read the same bytes again. Without data nodes the line breaks between elements
    // make no children for read_all to visit.
    doc->parse<rapidxml::parse_no_data_nodes | rapidxml::parse_no_string_terminators |
               rapidxml::parse_no_entity_translation>(buffer.data());
    benchmark::DoNotOptimize(doc->first_node());
    if (read) benchmark::DoNotOptimize(read_all(doc->first_node()));
  }
  state.counters["allocs/element"] =
      static_cast<double>(g_mallocs.load() - before) / static_cast<double>(state.iterations() * elements_of(text));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}

void BM_parse_workorder_ours(benchmark::State& s) { parse_ours(s, workorder_text(1 << 20)); }
void BM_parse_workorder_rapidxml(benchmark::State& s) { parse_rapidxml(s, workorder_text(1 << 20)); }
void BM_parse_control_ours(benchmark::State& s) { parse_ours(s, control_text()); }
void BM_parse_control_rapidxml(benchmark::State& s) { parse_rapidxml(s, control_text()); }
BENCHMARK(BM_parse_workorder_ours);
BENCHMARK(BM_parse_workorder_rapidxml);
BENCHMARK(BM_parse_control_ours);
BENCHMARK(BM_parse_control_rapidxml);

// These arms take the same texts as the plain parses above, so the difference between the two is
// the cost of reading the attributes.
void BM_parse_read_workorder_ours(benchmark::State& s) { parse_ours(s, workorder_text(1 << 20), true); }
void BM_parse_read_workorder_rapidxml(benchmark::State& s) { parse_rapidxml(s, workorder_text(1 << 20), true); }
void BM_parse_read_control_ours(benchmark::State& s) { parse_ours(s, control_text(), true); }
void BM_parse_read_control_rapidxml(benchmark::State& s) { parse_rapidxml(s, control_text(), true); }
BENCHMARK(BM_parse_read_workorder_ours);
BENCHMARK(BM_parse_read_workorder_rapidxml);
BENCHMARK(BM_parse_read_control_ours);
BENCHMARK(BM_parse_read_control_rapidxml);

// The same trees, built once, for the writers.
xml_messagep progress_message() {
  xml_messagep m(new xml_message("progress"));
  for (int i = 0; i < 20; ++i)
    m->set(ustring(("attr" + std::to_string(i)).c_str()), ustring(std::to_string(i * 12345)));
  return m;
}

// Builds 10001 elements: the root, 100 databases and 99 files under each of them.
xml_messagep metadata_tree() {
  xml_messagep root(new xml_message("sqlmeta"));
  for (int i = 0; i < 100; ++i) {
    xml_messagep db(new xml_message("database"));
    std::string db_name = "db";
    db_name += std::to_string(i);
    db->set("name", ustring(db_name.c_str()));
    for (int j = 0; j < 99; ++j) {
      xml_messagep f(new xml_message("file"));
      std::string logical = "f";
      logical += std::to_string(j);
      f->set("logical", ustring(logical.c_str()));
      f->set("physical", "C:\\data\\file.mdf");
      db->add_child(f);
    }
    root->add_child(db);
  }
  return root;
}

void mirror(rapidxml::xml_document<char>& doc, rapidxml::xml_node<char>* parent, const xml_message& m) {
  // The node keeps the pointer to the tag, not a copy, so the message must outlive the document.
  auto* node = doc.allocate_node(rapidxml::node_element, m.tag.c_str());
  for (const ustring& k : m.keys()) {
    ustring v = m.get(k);
    // Name and value are copied into the document's pool, because k and v are gone before the tree
    // is printed.
    node->append_attribute(doc.allocate_attribute(doc.allocate_string(k.c_str()), doc.allocate_string(v.c_str())));
  }
  parent->append_node(node);
  for (const xml_messagep& c : m.children) mirror(doc, node, *c);
}

void write_ours(benchmark::State& state, xml_messagep m) {
  int64_t grown = 0;
  for (auto _ : state) {
    fileref out;
    m->write(out, true, "", "\n", true);
    auto* list = static_cast<filelist*>(out.get());
    // Adds one for each write whose final capacity is not textsize(0) + 100: with a text size of
    // 900, a capacity of 1000 adds nothing. The counter is a total over the iterations, and the
    // textsize call is itself timed.
    grown += list->capacity() != m->textsize(0) + 100;
    state.SetBytesProcessed(state.bytes_processed() + out.size());
  }
  state.counters["regrown"] = static_cast<double>(grown);
}

void write_rapidxml(benchmark::State& state, xml_messagep m) {
  rapidxml::xml_document<char> doc;
  // The tree is copied once, outside the loop, so only the printing is timed.
  mirror(doc, &doc, *m);
  for (auto _ : state) {
    std::string out;
    // Reserves by the same formula that write_ours checks, and likewise calls textsize inside the
    // timed loop.
    out.reserve(static_cast<size_t>(m->textsize(0)) + 100);
    rapidxml::print(std::back_inserter(out), doc, rapidxml::print_no_indenting);
    benchmark::DoNotOptimize(out.data());
    state.SetBytesProcessed(state.bytes_processed() + static_cast<int64_t>(out.size()));
  }
}

void BM_write_progress_ours(benchmark::State& s) { write_ours(s, progress_message()); }
void BM_write_progress_rapidxml(benchmark::State& s) { write_rapidxml(s, progress_message()); }
void BM_write_metadata_ours(benchmark::State& s) { write_ours(s, metadata_tree()); }
void BM_write_metadata_rapidxml(benchmark::State& s) { write_rapidxml(s, metadata_tree()); }
BENCHMARK(BM_write_progress_ours);
BENCHMARK(BM_write_progress_rapidxml);
BENCHMARK(BM_write_metadata_ours);
BENCHMARK(BM_write_metadata_rapidxml);

// Repeats whole units, so a multi-byte character is never cut: a unit of 15 bytes is still short
// at 273 copies (4095) and ends at 274 (4110). The unit must not be empty, or the loop would not
// end. The rate is in input bytes, not escaped ones.
void escape(benchmark::State& state, const char* unit) {
  std::string text;
  while (text.size() < 4096) text += unit;
  ustring value(text);
  for (auto _ : state) benchmark::DoNotOptimize(xml_message::convert_toentity(value, false));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}

void BM_escape_ascii(benchmark::State& s) { escape(s, "backup of db_1 at 10:00; "); }
void BM_escape_latin1(benchmark::State& s) { escape(s, "R\xC3\xA9sum\xC3\xA9 \xC3\xBC\xC3\xA4 "); }
void BM_escape_cjk(benchmark::State& s) { escape(s, "\xE6\x95\xB0\xE6\x8D\xAE\xE5\xBA\x93\xE5\xA4\x87\xE4\xBB\xBD"); }
BENCHMARK(BM_escape_ascii);
BENCHMARK(BM_escape_latin1);
BENCHMARK(BM_escape_cjk);

}  // namespace

BENCHMARK_MAIN();
