// Texts at the SQL Server boundary: the one way a name goes into a T-SQL string literal, and the
// UTF-8/UTF-16 conversions of the helper library's texts. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>

#include "text/stringlist.h"
#include "text/ustring.h"

// The text for the inside of a T-SQL N'...' literal: every single quote doubled. A byte below 32
// is kept and reported with a user-log warning naming the text, the byte and its index.
ustring escape_sql_literal(const ustring& text);

// One name of its parts: a single part unchanged; two or more parts each as a delimited identifier,
// "[" + part + "]" with every "]" inside doubled, joined without separator.
std::u16string sql_multipart_name(const stringlist& parts);

// A T-SQL text from a template whose "%s" (or "%S") holes take the arguments in order, as given:
// the caller escapes each name with escape_sql_literal first.
ustring sql_format(const char* format, std::initializer_list<ustring> args);

// A UTF-16 copy of UTF-8 text (NUL-terminated through c_str()).
std::u16string to_utf16(const ustring& text);
// UTF-8 from NUL-terminated UTF-16; null reads as the empty text.
ustring from_utf16(const char16_t* text);

// Helper tick counts (100 ns since 1601) as seconds since 1970 less the daylight bias; 0 stays 0.
int64_t sql_ticks_to_seconds(int64_t ticks);
// The calendar text of seconds since 1970 as the ticks conversion reads them back (the daylight
// bias added again): "yyyy-mm-ddThh:mm:ss" (t_form), the one form SQL Server reads the same under
// every date format and language of the connection, else "yyyy-mm-dd hh:mm:ss" for people. False
// when the time has no calendar form.
bool sql_calendar_text(int64_t seconds, bool t_form, ustring& text);
// The "T" form of sql_calendar_text: the date bounds of T-SQL texts.
ustring sql_seconds_to_datetime_text(int64_t seconds);
