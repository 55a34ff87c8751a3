// Stripe id text from outside (messages, command lines): only an accepted text gives an id other
// than none, and the image of such an id reads back to it (unless its node is the none node,
// whose image is not a node id text).
#include <cstdint>

#include "fuzz_support.h"
#include "storage/tstripeid.h"

int fuzz_stripeid(const uint8_t* data, size_t size) {
  fuzz_setup();
  const ustring text = fuzz_text(data, size);
  const tstripeid id(text);
  const bool valid = tstripeid::isstripeidimage(text);
  FUZZ_CHECK(valid || id.isnone());
  (void)id.hash();
  if (!id.isnone() && id.node().value != tnodeid::NONE) {
    const ustring image = id.image();
    FUZZ_CHECK(tstripeid::isstripeidimage(image));
    FUZZ_CHECK(tstripeid(image) == id);
  }
  return 0;
}
