/*
 * Reads a settings JSON file whole into memory and parses it, and writes a document back through
 * the atomic file replace, reporting the path when that fails.
 */
#include "objects/site_files.h"

#include <cstdio>

#include "platform/file_atomic.h"

bool site_file_read(const std::string& path, nlohmann::ordered_json* doc)
{
    *doc = nullptr;
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return false;
    std::string text;
    char chunk[4096];
    for (std::size_t n = 0; (n = std::fread(chunk, 1, sizeof chunk, f)) > 0;) text.append(chunk, n);
    std::fclose(f);
    *doc = nlohmann::ordered_json::parse(text, nullptr, false, true);
    return !doc->is_discarded() && doc->is_object();
}

bool site_file_save(const std::string& path, const nlohmann::ordered_json& doc)
{
    // Four-space indentation and a final newline.
    const std::string text = doc.dump(4) + "\n";
    if (file_atomic_replace(path.c_str(), text.data(), text.size())) return true;
    file_atomic_report(path.c_str());
    return false;
}
