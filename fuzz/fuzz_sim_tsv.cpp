// The simulator's estate files (UTF-8 TSV tables) and the catalog and database state read from
// them: malformed text must end in an error naming it, never in a crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "sim/catalog.h"
#include "sim/database.h"
#include "sim/sim_error.h"
#include "sim/tsv.h"

int fuzz_sim_tsv(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    sim::tsv_doc doc = sim::tsv_doc::parse(text, "fuzz", size % 2 == 1);
    doc.text();
    try {
      sim::catalog::from_doc(doc);
    } catch (const sim::sim_error&) {
    }
    sim::db_state::from_doc(doc);
  } catch (const sim::sim_error&) {
  }
  return 0;
}
