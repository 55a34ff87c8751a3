// Frames the agent stand-in writes on a control connection by hand, to show how the plug-in takes
// what a sound peer never sends: a frame whose text is no message, and a message enciphered with
// another body key than the channel's. Each comes whole, with its size word, ready for one write.
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <string>

namespace agent_standin {

// The frame of a text at the version (1 plain, 2 and 3 enciphered with the loaded body key);
// empty when it cannot be built (no key loaded).
std::string frame_of(const std::string& text, int32_t version);

// The version-3 frame of a text enciphered with the given 16-byte key instead of the channel's.
std::string frame_with_key(const std::string& text, const unsigned char key[16]);

}  // namespace agent_standin
