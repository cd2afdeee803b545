#pragma once

// Recipient lists of a site (extensions.building_controller): a notification
// class's list kept beside the program's 127-character text, up to
// LIMIT_NC_RECIPIENT_TEXT characters (16 destinations or more), in
// "recipients.json" in the working directory. A class whose list was never
// changed here reads the program's text; the first change stores the whole list
// here and the file is replaced atomically on every change, so a list survives
// restarts. With the switch off nothing is read or kept.

#include <cstddef>
#include <cstdint>

inline constexpr const char* NC_RECIPIENTS_FILE = "recipients.json";

// Turns the store on and reads dir/recipients.json (a missing or unreadable
// file is an empty store; a broken list in it is skipped with a warning).
void NC_Recipients_Load(const char* dir);
// Store off: every list lives in program memory again.
void NC_Recipients_Unload();
bool NC_Recipients_Enabled();
// Characters a list may hold: the store's limit when on, program memory's otherwise.
std::size_t NC_Recipients_Limit();
// The stored list of a class into text (NCP_TEXT_MAX + 1 bytes); false when
// the store is off or holds nothing for it.
bool NC_Recipients_Get(std::uint32_t instance, char* text);
// Keeps and saves the list of a class. false (nothing changed) when the store
// is off, the text is too long, the table is full or the file cannot be written.
bool NC_Recipients_Set(std::uint32_t instance, const char* text);
