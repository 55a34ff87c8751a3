// Work orders from the agent: whatever the text, reading the sections, the identity check, the
// lists, the option sections, the flag searches and the merge into a sub work order never crash or
// loop, and the sub work order merged from a work order that parsed is a document that parses again.
#include <cstdint>
#include <vector>

#include "fuzz_support.h"
#include "xml/workorder.h"

int fuzz_workorder(const uint8_t* data, size_t size) {
  fuzz_setup();
  xml_messagep message(new xml_message(fuzz_text(data, size), true, false));
  workorderp order(new workorder(message));
  ustring errdesc;
  order->check(errdesc);
  stringlist targets, excludes, includes;
  assoc saveas;
  order->get_lists(targets, excludes, includes, &saveas);
  std::vector<xml_messagep> entries;
  order->get_list_elements(entries);
  order->findflag("label", 3001, 2);
  order->get_sessionticket_attr("id");
  order->targetlist_view_text();

  xml_messagep merged = order->merge_into_message(xml_messagep());
  if (!order->unusable()) {
    xml_messagep again(new xml_message(merged->write_to_string(), false, false));
    FUZZ_CHECK(again->valid);
  }
  // The editing operations of the sub-work-order builders on the same work order.
  order->removeflag("label");
  std::vector<xml_messagep> secrets;
  order->collect_password_flags(secrets);
  order->clear_targetlist();
  order->add_elem("MSSQLSERVER/db");
  order->merge_into_message(xml_messagep(new xml_message("snapup")));
  return 0;
}
