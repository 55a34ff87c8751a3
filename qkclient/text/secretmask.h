// Masks secrets in log text: one table of key words decides which keys name a secret, and one
// function replaces their values by "****" wherever they appear, in every spelling the logs see:
// key=value and key: value (blanks around the separator allowed), connection strings, whose
// unquoted values may hold blanks ("Password=my secret;Server=x"), quoted keys and JSON
// ("password": "x"), command-line flags (--password x, -P x), XML attributes and elements
// (password="x", <password>x</password>, name="password" value="x", and value="x" name="password").
// Quoted values keep their quotes and may hold escaped quotes. Over-masking free text after a
// secret key is preferred to letting a secret through. Pure; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Whether a key names a secret: after letter case, separators ("_", "-", "." ...) and a trailing
// number are set aside, it ends in one of the key words (password, passwd, passphrase, pwd,
// secret, token, apikey, accesskey, privatekey, secretkey, cipherkey, encryptionkey, sessionid), its last
// word is "pass", or it holds "ticket"; a key ending in "public key token" names none.
bool is_secret_key(std::string_view key);
// A test of a flag's name ("pswd", "ap"...) that the key words alone cannot make: the option
// layer installs one while an option set exists, and the masker then also masks the value of a
// flag element (name="<flag>" value="x") and of a "--<flag> x" argument it answers true for.
// Null removes it. The test must not log.
using secret_flag_test = bool (*)(std::string_view name);
void set_secret_flag_test(secret_flag_test test);
// The byte ranges [first, second) of text that hold secret values, in order, without overlap.
std::vector<std::pair<size_t, size_t>> secret_spans(std::string_view text);
// The text with every secret value replaced by "****". Empty values stay empty.
std::string mask_secrets(std::string_view text);
// A line on its way to a sink: text and length point at a masked copy kept in storage when the
// line holds a secret, and stay as they are (no copy) when it holds none.
void mask_secrets_of_line(const char*& text, size_t& length, std::string& storage);
// The bytes [begin, end) of text with the parts that fall in one of its secret spans replaced by
// "****": the masked form of a piece of a text whose secrets were found in the whole.
std::string mask_piece(std::string_view text, const std::vector<std::pair<size_t, size_t>>& spans, size_t begin,
                       size_t end);
