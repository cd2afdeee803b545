#pragma once

// The small JSON files a site's settings are kept in beside the configuration
// (recipients.json, schedule_refs.json): read whole at start, replaced whole
// (temp file and rename) at each change.

#include <string>

#include <nlohmann/json.hpp>

// The document at path; false when the file is missing or is no JSON object
// (then *doc is discarded or null).
bool site_file_read(const std::string& path, nlohmann::ordered_json* doc);
// Replaces the file with the document; false (reported on the console and in
// the log) when it cannot be saved, the old file then untouched.
bool site_file_save(const std::string& path, const nlohmann::ordered_json& doc);
