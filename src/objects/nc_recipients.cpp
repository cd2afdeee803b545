/*
 * Keeps notification-class recipient lists in a fixed table that is read from and saved to a JSON
 * file in a given directory. NC_Recipients_Load resets the table, switches the store on and fills
 * it from the file. Until then Get and Set refuse, and NC_Recipients_Unload switches the store off
 * again. Each successful Set rewrites the whole file from the table through save(). A failed save
 * undoes the change in memory, so the table and the file stay alike.
 */
#include "objects/nc_recipients.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <string>

#include <nlohmann/json.hpp>

#include "objects/ncp.h"
#include "objects/site_files.h"
#include "platform/limits.h"
#include "platform/module_state.h"

namespace {

using json = nlohmann::ordered_json;

// One class's list: its instance and its text, which always ends with a NUL within
// LIMIT_NC_RECIPIENT_TEXT characters.
struct Entry {
    std::uint32_t instance;
    std::array<char, LIMIT_NC_RECIPIENT_TEXT + 1> text;
};

// Only lists[0..used) hold entries, so find scans just that prefix. Entries are appended and leave
// the table only when a failed Set takes back the last slot.
struct State {
    bool enabled = false;
    std::string path;
    std::size_t used = 0;
    std::array<Entry, LIMIT_NC_RECIPIENT_LISTS> lists{};
};

State g;
KLX_MODULE_STATE(g, "objects/nc_recipients", NC_Recipients_Unload);

Entry* find(std::uint32_t instance)
{
    for (std::size_t i = 0; i < g.used; ++i)
        if (g.lists[i].instance == instance) return &g.lists[i];
    return nullptr;
}

bool save()
{
    json lists = json::array();
    for (std::size_t i = 0; i < g.used; ++i)
        lists.push_back({{"notification_class", g.lists[i].instance}, {"recipients", g.lists[i].text.data()}});
    json doc = json::object();
    doc["recipient_lists"] = std::move(lists);
    return site_file_save(g.path, doc);
}

}  // namespace

void NC_Recipients_Load(const char* dir)
{
    g = State{};
    g.enabled = true;
    // A null dir falls back to the current directory.
    g.path = std::string(dir != nullptr ? dir : ".") + "/" + NC_RECIPIENTS_FILE;
    json doc;
    if (!site_file_read(g.path, &doc) && doc.is_null()) return;   // no file: nothing kept yet
    const auto lists = doc.is_object() ? doc.find("recipient_lists") : doc.end();
    if (!doc.is_object() || lists == doc.end() || !lists->is_array()) {
        std::printf("WARNING: %s unreadable, recipient lists from the program\n", NC_RECIPIENTS_FILE);
        return;
    }
    for (const json& item : *lists) {
        const auto instance = item.is_object() ? item.find("notification_class") : item.end();
        const auto recipients = item.is_object() ? item.find("recipients") : item.end();
        // A list is taken only when its instance is an unsigned number in range and its recipients
        // are a string that fits the entry. Anything else is skipped.
        const bool ok = item.is_object() && instance != item.end() && instance->is_number_unsigned() &&
                        instance->get<std::uint64_t>() <= 0x3FFFFF && recipients != item.end() &&
                        recipients->is_string() && recipients->get_ref<const std::string&>().size() <= LIMIT_NC_RECIPIENT_TEXT;
        // find runs only once ok holds, so the instance is a valid number there. A repeated
        // instance keeps the first list, and once the table is full each further list is skipped.
        if (!ok || g.used == g.lists.size() || find(instance->get<std::uint32_t>()) != nullptr) {
            std::printf("WARNING: %s: a recipient list skipped\n", NC_RECIPIENTS_FILE);
            continue;
        }
        Entry& e = g.lists[g.used++];
        e.instance = instance->get<std::uint32_t>();
        const std::string& s = recipients->get_ref<const std::string&>();
        std::memcpy(e.text.data(), s.data(), s.size());
        e.text[s.size()] = '\0';
    }
}

void NC_Recipients_Unload() { g = State{}; }

bool NC_Recipients_Enabled() { return g.enabled; }

std::size_t NC_Recipients_Limit() { return g.enabled ? LIMIT_NC_RECIPIENT_TEXT : NCP_STORED_MAX; }

bool NC_Recipients_Get(std::uint32_t instance, char* text)
{
    const Entry* e = g.enabled && text != nullptr ? find(instance) : nullptr;
    if (e == nullptr) return false;
    // Copies the whole entry buffer, terminator and trailing bytes included, so text must hold
    // LIMIT_NC_RECIPIENT_TEXT + 1 bytes.
    std::memcpy(text, e->text.data(), e->text.size());
    return true;
}

bool NC_Recipients_Set(std::uint32_t instance, const char* text)
{
    if (!g.enabled || text == nullptr) return false;
    // strnlen stops one past the limit, so an over-long text is found too long without reading
    // further.
    const std::size_t len = strnlen(text, LIMIT_NC_RECIPIENT_TEXT + 1);
    if (len > LIMIT_NC_RECIPIENT_TEXT) return false;
    Entry* e = find(instance);
    const bool added = e == nullptr;
    if (added) {
        if (g.used == g.lists.size()) return false;
        e = &g.lists[g.used++];
        e->instance = instance;
    }
    // The old text is copied out before it is overwritten; the rollback below puts it back.
    const auto before = e->text;
    std::memcpy(e->text.data(), text, len);
    e->text[len] = '\0';
    if (save()) return true;
    // Not saved: the list stays as it was, as a failed program-memory write leaves it.
    if (added)
        --g.used;
    else
        e->text = before;
    return false;
}
