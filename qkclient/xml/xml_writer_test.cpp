/*
 * Pins down the text the writer makes of an element tree, and the escaping and hex encodings used
 * for its values. Most tests build a small tree, write it and compare the result byte for byte;
 * others read the text back and check that no attribute or byte was gained or lost. The same
 * elements are also written through a sink and through the log layer's own writer, which must
 * agree with the file form. The entity tests cover both directions, including malformed input,
 * which gives a question mark and a logged error.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "base/xflag.h"
#include "capture.h"
#include "diag/log_element.h"
#include "diag/output_xml.h"
#include "file/filemem.h"
#include "xml/xml_message.h"

namespace {

xml_messagep writer_element(const char* name) { return xml_messagep(new xml_message(name)); }

TEST(xml_writer, text_forms) {
  xml_messagep a = writer_element("a");
  EXPECT_STREQ(a->write_to_string().c_str(), "<a />\n");
  a->set_text("x");
  EXPECT_STREQ(a->write_to_string().c_str(), "<a>x</a>\n");

  xml_messagep root = writer_element("r");
  xml_messagep child = writer_element("c");
  child->add_child(writer_element("g"));
  root->add_child(child);
  // An empty handle among the children is skipped by the writer and leaves no trace in the text.
  root->add_child(xml_messagep());
  EXPECT_STREQ(root->write_to_string().c_str(), "<r>\n  <c>\n    <g />\n  </c>\n</r>\n");
  // Without indentation the margin stays empty, but the line end still follows each tag.
  EXPECT_STREQ(root->write_to_string("\n", false).c_str(), "<r>\n<c>\n<g />\n</c>\n</r>\n");
  // Indentation and line ends are independent: the margins of two and four blanks remain although
  // nothing separates the lines.
  EXPECT_STREQ(root->write_to_string("", true).c_str(), "<r>  <c>    <g />  </c></r>");
  // Children and text: the text right before the closing tag, not indented.
  root->set_text("t");
  EXPECT_STREQ(root->write_to_string().c_str(), "<r>\n  <c>\n    <g />\n  </c>\nt</r>\n");
}

TEST(xml_writer, shallow_write_leaves_children_out_unless_there_is_text) {
  xml_messagep root = writer_element("r");
  root->add_child(writer_element("c"));
  fileref out;
  root->write(out, false, "", "\n", true);
  // A shallow write without text takes the closed form, although the element has a child.
  EXPECT_STREQ(out.to_ustring().c_str(), "<r />\n");
  root->set_text("t");
  // The same handle is reused: write releases it and attaches a new list, so the first text is not
  // kept. Text forces the open form, and then the children are written in full.
  root->write(out, false, "", "\n", true);
  EXPECT_STREQ(out.to_ustring().c_str(), "<r>\n  <c />\nt</r>\n");
}

// A sink gets the bytes write_to_file makes; a large value or text body comes to it whole, in one
// piece, as it is stored.
TEST(xml_writer, a_sink_gets_the_text_with_large_values_as_they_stand) {
  // Only the take for bytes is overridden. A text body reaches the sink as a file, and the base
  // class flattens it and passes it on to this one.
  struct pieces : xml_message::text_sink {
    void take(const char* bytes, size_t n) override {
      text.append(bytes, n);
      largest = std::max(largest, n);
    }
    std::string text;
    size_t largest = 0;
  };
  // Longer than the writer's 64 KB piece, so values of this size pass the buffer by.
  const std::string big(100000, 'b');
  xml_messagep root = writer_element("r");
  // Four shapes of large value: no quotes, one quoted run, a quote only at the front, and a quote
  // near the end. The first two are written as they stand, the last two need their inner quote
  // turned into an entity.
  for (const std::string& stored : {big, "\"" + big + "\"", "\"" + big, big + "\"x"}) {
    xml_messagep c = writer_element("c");
    c->set_escaped("v", stored.c_str());
    root->add_child(c);
  }
  xml_messagep body = writer_element("t");
  body->set_text(big.c_str());
  root->add_child(body);
  const std::string expected = "<r>\n  <c v=\"" + big + "\" />\n  <c v=\"" + big + "\" />\n  <c v=\"&quot;" + big +
                               "\" />\n  <c v=\"" + big + "&quot;x\" />\n  <t>" + big + "</t>\n</r>\n";
  pieces sink;
  root->write_to_sink(sink);
  EXPECT_TRUE(sink.text == expected);
  // The largest piece is the quoted run, handed over with its own two quotes: 100000 + 2 bytes.
  EXPECT_EQ(sink.largest, big.size() + 2);
  EXPECT_TRUE(root->write_to_string().to_std() == expected);
  pieces flat;
  root->write_to_sink(flat, "", false);
  // The sink path copies the attributes under the lock before writing them, while the file path
  // writes them under it; the bytes must be the same.
  EXPECT_TRUE(flat.text == root->write_to_string("", false).to_std());
}

TEST(xml_writer, attribute_forms) {
  xml_message m("m");
  m.set("e", "");
  EXPECT_STREQ(m.write_to_string().c_str(), "<m e=\"\" />\n");
  xml_message q("m");
  // The stored value brings its own quotes, so the writer adds none.
  q.set_escaped("v", "\"as is\"");
  EXPECT_STREQ(q.write_to_string().c_str(), "<m v=\"as is\" />\n");
}

// Only a value that is one quoted run is written without added quotes; any other raw quote a
// caller stored goes out as an entity, so the value stays one attribute for both parsers.
TEST(xml_writer, a_stored_quote_never_splits_an_attribute) {
  // The first row starts and ends with a quote but has more inside, so it is no single run. The
  // lone quote is too short to be one, as a run needs at least two bytes.
  struct row {
    const char* stored;
    const char* written;
  } rows[] = {
      {"\"x\" pidnum=\"3001\"", "<flag name=\"&quot;x&quot; pidnum=&quot;3001&quot;\" />\n"},
      {"\"x\" pidnum=\"3001", "<flag name=\"&quot;x&quot; pidnum=&quot;3001\" />\n"},
      {"\"", "<flag name=\"&quot;\" />\n"},
      {"a\"b", "<flag name=\"a&quot;b\" />\n"},
      {"\"one run\"", "<flag name=\"one run\" />\n"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.stored);
    xml_message m("flag");
    m.set_escaped("name", r.stored);
    const ustring text = m.write_to_string();
    EXPECT_STREQ(text.c_str(), r.written);
    for (bool lines : {false, true}) {
      xml_message again(text, false, lines);
      // Written raw, the first row would read back as two attributes, name and pidnum.
      EXPECT_EQ(again.size(), 1) << lines;
      EXPECT_FALSE(again.exists("pidnum")) << lines;
    }
  }
}

// Attributes come in the table's order: bucket by bucket, newest first within a bucket. The names
// below are a control message's; the text is fixed, peers compare it byte for byte.
TEST(xml_writer, golden_control_message) {
  xml_messagep m = writer_element("backup");
  m->set("cid", "client-1");
  m->set("pid", "mssql");
  m->set("pidnum", "3006");
  m->set("wid", "job#2");
  // The value is escaped when it is set, so the writer finds "a&lt;b" and copies it.
  m->set("sessionid", "a<b");
  m->set("id", "17");
  xml_messagep flag = writer_element("flag");
  flag->set("name", "label");
  flag->set("value", "Mon & Tue");
  flag->set("type", "string");
  m->add_child(flag);
  xml_messagep target = writer_element("path");
  target->set_text("C:\\data");
  m->add_child(target);
  const char* golden =
      "<backup pid=\"mssql\" pidnum=\"3006\" id=\"17\" sessionid=\"a&lt;b\" cid=\"client-1\" wid=\"job#2\">\n"
      "  <flag type=\"string\" value=\"Mon &amp; Tue\" name=\"label\" />\n"
      "  <path>C:\\data</path>\n"
      "</backup>\n";
  // The order of the set calls does not show in the text: cid is set first and written fifth.
  EXPECT_STREQ(m->write_to_string().c_str(), golden);
  // The order follows the buckets of the names' hashes.
  std::vector<ustring> keys = m->keys();
  // Names may share a bucket, so the bucket numbers need only never fall.
  for (size_t i = 1; i < keys.size(); ++i) EXPECT_LE(m->bucket_of(keys[i - 1]), m->bucket_of(keys[i]));
}

TEST(xml_writer, presized_buffer_is_not_grown) {
  xml_messagep m = writer_element("progress");
  for (int i = 0; i < 20; ++i) m->set(ustring(("attr" + std::to_string(i)).c_str()), "value");
  fileref out;
  m->write(out, true, "", "\n", true);
  auto* list = dynamic_cast<filelist*>(out.get());
  ASSERT_NE(list, nullptr);
  // A list that had to grow would no longer have the capacity that write computed from textsize.
  EXPECT_EQ(list->capacity(), m->textsize(0) + 100);
  EXPECT_LE(out.size(), m->textsize(0));
}

// The lower layers write their elements (the user log's records, the error summary, flag lists)
// with diag's small writer; the text must be the one this layer writes of the same element.
TEST(xml_writer, lower_layer_elements_are_written_alike) {
  const char* names[] = {"process_id", "version", "tz",     "platform", "id",      "sev",  "timestamp",
                         "level",      "arg1",    "arg2",   "name",     "value",   "type", "pidnum",
                         "warnings",   "errors",  "a",      "b",        "c",       "zz",   "codepage-ansi",
                         "osname",     "appname", "memory", "speed",    "numprocs"};
  // Different counts are tried because the order comes from the table, and both writers have to
  // agree at each size up to all 26 names.
  for (size_t count : {size_t{1}, size_t{2}, size_t{5}, size_t{13}, std::size(names)}) {
    SCOPED_TRACE(count);
    xml_messagep m(new xml_message("rec"));
    log_element e("rec");
    for (size_t i = 0; i < count; ++i) {
      // The angle brackets make the comparison cover the escaping of both layers as well as the
      // order.
      std::string value = "v<" + std::to_string(i) + ">";
      m->set(names[i], value.c_str());
      e.set(names[i], value);
    }
    m->set(names[0], "again");  // a name set again keeps its place
    e.set(names[0], "again");
    xml_messagep child(new xml_message("child"));
    child->set("x", "1");
    m->add_child(child);
    e.add_child("child").set("x", "1");
    EXPECT_EQ(m->write_to_string().to_std(), e.write_to_string());
  }
}

TEST(xml_writer, user_log_records_read_back_from_their_text) {
  output_xmlp written(new output_xml(output_xml::mtype::log, 6100, 2, 130944736002500000LL, 1));
  written->set_text(output_xml::mattr::arg, "db \"x\" & <y>");
  // Both calls name the same kind of attribute, yet they are read back below as arguments 1 and 2:
  // each call takes the next number.
  written->set_int(output_xml::mattr::arg, -5);
  // The second record is built from the text alone, so whatever it returns was carried by the
  // image.
  output_xmlp read(new output_xml(written->image()));
  EXPECT_EQ(read->image().to_std(), written->image().to_std());
  EXPECT_EQ(read->type(), output_xml::mtype::log);
  EXPECT_EQ(read->get_text(1).to_std(), "db \"x\" & <y>");
  EXPECT_EQ(read->get_int(2), -5);

  const char* shapes[] = {"<a>\n  <b c=\"1\" />\n</a>\n", "<msgheader language=\"de\" region=\"AT\" />\n"};
  for (const char* text : shapes) {
    SCOPED_TRACE(text);
    EXPECT_EQ(output_xml(ustring(text)).image().to_std(), text);
  }
  // Too short, or not XML: an element without a name.
  for (const char* text : {"", "<a", "ab", "<a><b></a>"}) {
    SCOPED_TRACE(text);
    // A text that cannot be read is recognised by the empty element name.
    EXPECT_EQ(output_xml(ustring(text)).element().name(), "");
  }
}

TEST(xml_entities, escaping) {
  // Slashes are escaped only on request. Two- and three-byte letters stay as they are, while
  // control characters, four-byte characters and the noncharacter U+FDD0 become numeric entities.
  // A byte that is not UTF-8 is kept, and the "<" after it is still escaped.
  struct row {
    const char* plain;
    bool slashes;
    const char* escaped;
  } rows[] = {
      {"a\tb", false, "a&#x09;b"},
      {"\n\r", false, "&#x0a;&#x0d;"},
      {"a/b\\c", true, "a&#x2f;b&#x5c;c"},
      {"a/b", false, "a/b"},
      {"\xC3\xA9", false, "\xC3\xA9"},
      {"\xF0\x9F\x98\x80", false, "&#x1f600;"},
      {"\xEF\xB7\x90", false, "&#xfdd0;"},
      {"\xC2\x85", false, "&#x85;"},
      {"<&>\"'", false, "&lt;&amp;&gt;&quot;&apos;"},
      {"\xE4\xB8\xAD", false, "\xE4\xB8\xAD"},
      {"\xFF<", false, "\xFF&lt;"},  // not UTF-8: byte by byte
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.plain);
    EXPECT_STREQ(xml_message::convert_toentity(r.plain, r.slashes).c_str(), r.escaped);
  }
  // The flag word is global, so it is put back for the tests that follow; a failed EXPECT does not
  // leave the test, and the restore still runs.
  uint32_t saved = xflag[10];
  xflag[10] |= 0x400;
  EXPECT_STREQ(xml_message::convert_toentity("\xC3\xA9", false).c_str(), "&#xe9;");
  xflag[10] = saved;
}

TEST(xml_entities, reading_back) {
  line_capture lines;
  // Trailing letters after a decimal number are ignored, so "&#65abc;" reads as 65. Zero, negative
  // numbers, surrogates and values above 0x10FFFF are refused. "&aMP;" is accepted but "&AMP;" is
  // not, so the case of the first letter matters.
  struct row {
    const char* entity;
    const char* plain;
    const char* error;  // the error line's ending, or null
  } rows[] = {
      {"&#x41;", "A", nullptr},
      {"&#65;", "A", nullptr},
      {"&#65abc;", "A", nullptr},
      {"&aMP;", "&", nullptr},
      {"&apos;", "'", nullptr},
      {"&Quot;", "?", "invalid predefined entity"},
      {"&AMP;", "?", "invalid predefined entity"},
      {"&#xZZ;", "?", "invalid numeric entity"},
      {"&amp", "?", "invalid xml entity"},
      {"&#0;", "?", "invalid numeric entity"},
      {"&#-5;", "?", "invalid numeric entity"},
      {"&#xD800;", "?", "invalid numeric entity"},
      {"&#x110000;", "?", "invalid numeric entity"},
      {"&#x1f600;", "\xF0\x9F\x98\x80", nullptr},
      {"&#xe9;", "\xC3\xA9", nullptr},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.entity);
    // Cleared for each row, otherwise the error of an earlier row would fail a later one that must
    // be silent.
    lines.clear();
    EXPECT_STREQ(xml_message::convert_fromentity(r.entity).c_str(), r.plain);
    if (r.error)
      EXPECT_TRUE(lines.contains(std::string("xml_message::convert_fromentity('") + r.entity + "') " + r.error));
    else
      EXPECT_TRUE(lines.lines().empty());
  }
}

TEST(xml_entities, escape_and_unescape_are_symmetric) {
  for (const char* plain : {"x<y&z", "tab\there", "\xF0\x9F\x98\x80 and \xEF\xB7\x9F", "a/b\\c", "\x01\x7f"}) {
    SCOPED_TRACE(plain);
    xml_message m("m");
    m.set("v", plain);
    // set escapes and get_unescaped decodes, so the value must come back unchanged, control
    // characters included.
    EXPECT_STREQ(m.get_unescaped("v").c_str(), plain);
  }
}

TEST(xml_entities, hex_form) {
  EXPECT_STREQ(xml_message::tohex("AB").c_str(), "@4142@");
  // No bytes give an empty string, not two delimiters with nothing between them.
  EXPECT_STREQ(xml_message::tohex("").c_str(), "");
  EXPECT_STREQ(tohex_delimited(ustring("\x01\xff", 2), '#').c_str(), "#01ff#");
  EXPECT_STREQ(xml_message::unhex("@4142@").c_str(), "AB");
  // Hex digits are read in either letter case, even mixed within one byte.
  EXPECT_STREQ(xml_message::unhex("@4a4B@").c_str(), "JK");
  // 0 bytes are bytes like any other: the whole run is decoded.
  for (const std::string& bytes : {std::string("\0\xff", 2), std::string("A\0AB", 4), std::string(3, '\0')}) {
    ustring raw;
    // The bytes are copied into the buffer because a string made from a plain pointer would end at
    // the first 0 byte.
    memcpy(raw.getbuffer(static_cast<int32_t>(bytes.size())), bytes.data(), bytes.size());
    const ustring decoded = xml_message::unhex(tohex_delimited(raw, '@'));
    // The length is given explicitly for the same reason, so bytes after a 0 are compared too.
    EXPECT_EQ(std::string(decoded.c_str(), static_cast<size_t>(decoded.bytelength())), bytes);
  }
  EXPECT_EQ(xml_message::unhex("@00ff@").bytelength(), 2);
  // Each of these misses one condition: an odd length, a digit that is not hex, nothing between
  // the delimiters, or a missing delimiter. Such a value is returned as it came.
  for (const char* unchanged : {"@414@", "@4G@", "@@", "4142", "@4142", ""}) {
    SCOPED_TRACE(unchanged);
    EXPECT_STREQ(xml_message::unhex(unchanged).c_str(), unchanged);
  }
}

TEST(xml_entities, whole_file_in_pieces) {
  std::string big(3000, 'a');
  big[1023] = '<';  // on the first piece's last byte
  // The first byte of the third piece, as pieces are 1024 bytes long.
  big[2048] = '&';
  fileref f;
  f.from_bytes(big.data(), static_cast<int32_t>(big.size()));
  // Between the two escaped bytes lie 2048 - 1024 = 1024 plain ones, and 3000 - 2049 = 951 follow
  // the second.
  std::string expected = std::string(1023, 'a') + "&lt;" + std::string(1024, 'a') + "&amp;" + std::string(951, 'a');
  EXPECT_EQ(convert_file_toentity(f).to_std(), expected);
}

}  // namespace
