// The agent protocol on the wire between a client and its administrator server (all integers
// little-endian):
//
//   frame    u32 N, then N bytes of body. Readers take N from 1 to 0x500000; a larger N closes
//            the connection (the stream can no longer be read in step), and so does a length or a
//            body that stops short. N = 0 carries no body.
//   capsule  a premessage frame whose body is the one byte 0x01, then a frame holding the
//            message text enciphered with cipher kind 1 (AES-128-CBC, zero IV, standard padding,
//            agent_capsule_key). A first frame that is anything else is itself a plain message.
//            Deciphering a body shorter than 32000 bytes appends one NUL (counted in its size).
//   content  a message text of at most 32000 bytes goes in one capsule; a longer one in chunks of
//            32000 bytes, the server answering each full chunk with an element carrying the
//            attribute "continue". A content of a whole number of chunks ends with an empty
//            capsule (the premessage and a frame of length 0).
//   binary   a message with a payload: its attributes-only element, then the payload in chunks of
//            at most 32000 bytes, each answered with "continue", then the closing tag "</cmd>".
//   one message per connection: over TLS the server greets first (except for "browse" and
//            "logdir"), and a message that asks for it ("ack") is answered once.
#pragma once

#include <cstdint>

namespace agent_wire {

constexpr int32_t MAX_FRAME = 0x500000;       // the longest body a reader takes
constexpr uint8_t PREMESSAGE = 0x01;          // the premessage frame's one byte
constexpr int32_t CHUNK = 32000;              // content and payload chunks; deciphered bodies below it get a NUL
constexpr const char* CONTINUE = "continue";  // the attribute of the server's answer to a chunk

}  // namespace agent_wire
