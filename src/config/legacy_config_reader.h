#pragma once
// One-time import of the older edition's settings file ("serverConfig.table"), written
// in a table syntax of the form
//   {remoteServers={[1]={username="dev1";ip="127.8.8.1";webPort=28000;
//                        otherPort={[631]=631};usbPort={[1]=9100}}};warnOffine=true}
// The file is only read, never written. Blanks are never skipped: they belong to the
// key or value they stand in. Malformed tables yield nothing rather than failing.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/agent_config.h"

namespace config {

// Reads "config/serverConfig.table", else "serverConfig.table" (both relative to the
// working folder) and parses it. found is false when neither file can be read.
std::pair<bool, AgentConfigT> tryReadLegacyTable();

// Parses the table text: one device entry per entry of the "remoteServers" table,
// "warnOffine" for WarnOffline. Never fails; unusable parts are skipped.
AgentConfigT parseLegacyTable(std::string_view bytes);

namespace legacy_table {

// Positions of a quoted text: begin is just after the opening quote, end is the closing
// quote. A backslash escapes the character after it.
struct Bound {
  size_t begin = 0;
  size_t end = 0;
  bool operator==(const Bound&) const = default;
};

// Pairs of a table in the order their keys first appear; a later equal key replaces the
// earlier value in place.
using TableEntries = std::vector<std::pair<std::string, std::string>>;

// The first unescaped double quote at or after from and the next unescaped one.
std::optional<Bound> locateQuoteBound(std::string_view text, size_t from);

// The block opened by the first open ('{' or '[') at or after from, up to its matching
// closing character; quoted texts inside are skipped whole. begin is after the opening
// character, end is the closing one. Nothing when there is no opening character (the
// line "start sucks" goes to standard output), the block is not closed or a quote inside
// is not closed.
std::optional<Bound> locateTokenBound(std::string_view text, char open, size_t from);

// The "{...}" block (braces included) after the first "key=", or empty.
std::string getObjectByKey(std::string_view text, std::string_view key);

// The text after the first "key=" up to the next ";" outside quoted texts, trimmed of
// blanks, carriage returns and line feeds; empty when a quote is not closed.
std::string getValueStrByKey(std::string_view text, std::string_view key);

// The pairs of the table between the first "{" and the last "}" of text, values raw
// (quotes and nested braces kept); nothing when the text has no such table or a quote or
// block inside it is not closed. Bytes of 0x80 and above outside quoted texts and blocks
// are taken as the characters U+0080 to U+00FF (two bytes of UTF-8 each).
std::optional<TableEntries> getKeyValuePair(std::string_view text);

// The text of exactly one double-quoted literal with its backslash escapes (\a \b \f \n
// \r \t \v \\ \" \xHH \ooo \uHHHH \UHHHHHHHH) resolved; nothing for anything else.
std::optional<std::string> unquoteLiteral(std::string_view raw);

}  // namespace legacy_table
}  // namespace config
