/*
 * Reads and writes the brace-and-bar texts that calendars and schedules keep in program memory.
 * List texts are split at "|" outside braces by experiod_getNumberOfPeriods and
 * experiod_getPeriod, and each piece is then parsed by experiod_analyzeCalendarEntry or
 * experiod_decodeSpecialEvent. The encoders build their texts through the bounded Out builder,
 * which fails as a whole instead of cutting. Date texts go through encode_date_tostring and
 * decode_date_tostring, which calendar entries and periods share. Time-values are parsed one by
 * one, put in order by experiod_orderDay and joined by experiod_encodeDay. experiod_readText and
 * experiod_writeText move finished texts to and from program memory.
 */
#include "objects/experiod.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "binding/bacnet_memory_itfc.h"

namespace {

// Bounded text builder: every append checks the room left, so a text never
// gets cut silently; the first failure sticks.
class Out {
public:
    // The buffer is emptied at once, so a build that fails still leaves an empty text. A null or
    // zero-size buffer starts with ok_ false, so every add then fails.
    Out(char* buffer, std::size_t size) : buffer_(buffer), size_(size)
    {
        if (buffer_ && size_ > 0)
            buffer_[0] = '\0';
        ok_ = buffer_ && size_ > 0;
    }
    Out& add(std::string_view text)
    {
        // The +1 keeps room for the terminator: with size 4 and nothing used, "abc" fits (0+3+1=4)
        // but "abcd" does not.
        if (!ok_ || used_ + text.size() + 1 > size_) {
            ok_ = false;
            return *this;
        }
        std::memcpy(buffer_ + used_, text.data(), text.size());
        used_ += text.size();
        // The terminator is rewritten after each append, so the buffer holds a valid string at
        // every step of a build.
        buffer_[used_] = '\0';
        return *this;
    }
    Out& add(char c) { return add(std::string_view(&c, 1)); }
    // A failed build returns 0, and callers treat 0 as "did not fit". A successful empty build
    // also returns 0.
    int result() const { return ok_ ? static_cast<int>(used_) : 0; }
    bool ok() const { return ok_; }

private:
    char* buffer_;
    std::size_t size_;
    std::size_t used_ = 0;
    // Once false, it stays false, so later adds in a chain do nothing.
    bool ok_;
};

// Index of the brace closing the one at text[open], or npos.
std::size_t matching_brace(std::string_view text, std::size_t open)
{
    // This assumes text[open] is '{'. It returns where the depth first falls back to zero: for
    // "{a{b}}c" with open 0, the depth runs 1, 2, 1, 0 and the result is 5.
    int depth = 0;
    for (std::size_t i = open; i < text.size(); ++i) {
        if (text[i] == '{')
            ++depth;
        else if (text[i] == '}' && --depth == 0)
            return i;
    }
    return std::string_view::npos;
}

// This fails at the first '}' that has no opening brace, so "}{" is refused even though its counts
// are equal.
bool balanced(std::string_view text)
{
    int depth = 0;
    for (char c : text) {
        if (c == '{')
            ++depth;
        else if (c == '}' && --depth < 0)
            return false;
    }
    return depth == 0;
}

std::string_view skip_leading_bar(std::string_view text)
{
    // Only one leading bar is removed.
    if (!text.empty() && text.front() == '|')
        text.remove_prefix(1);
    return text;
}

// Two characters read as (c0 - '0') * 10 + (c1 - '0'); the tens place runs up
// to 'I' (25) so that the wildcard 255 round-trips as "I5".
bool two_digits(const char* t, std::uint8_t* value)
{
    // The tens character may run from '0' to 'I', which also lets ':' through 'H' stand for tens
    // 10 to 24. For "I5": 25*10+5 = 255. "I6" gives 256 and is refused.
    if (t[0] < '0' || t[0] > '0' + 25 || t[1] < '0' || t[1] > '9')
        return false;
    const int v = (t[0] - '0') * 10 + (t[1] - '0');
    if (v > 255)
        return false;
    *value = static_cast<std::uint8_t>(v);
    return true;
}

void put_two(std::uint8_t value, char* out)
{
    // This is the inverse of two_digits: 255 gives tens 25, written 'I', then '5'. Values of 100
    // and above get a non-digit tens character.
    out[0] = static_cast<char>('0' + value / 10);
    out[1] = static_cast<char>('0' + value % 10);
}

int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    // -1 marks a character that is not a hex digit.
    return -1;
}

// "{<body>}}" tail of an entry after "{t<d>[,]"; body between the braces.
bool entry_body(std::string_view text, std::string_view* body)
{
    // The text must be "{" + body + "}}". For "{25-12-2024}}" (13 characters), the body is the 10
    // characters between them. A body holding a brace is refused, so nested entries do not pass.
    if (text.size() < 4 || text.front() != '{' || !text.ends_with("}}"))
        return false;
    *body = text.substr(1, text.size() - 3);
    return body->find_first_of("{}") == std::string_view::npos;
}

bool decode_date_view(std::string_view text, BACNET_DATE* date)
{
    // decode_date_tostring uses strlen, so the view is copied into a terminated buffer. Exactly 10
    // characters are required, so trailing text is refused.
    char buffer[11] = {};
    if (text.size() != 10)
        return false;
    std::memcpy(buffer, text.data(), 10);
    return decode_date_tostring(buffer, date) == 10;
}

} // namespace

// --- Calendar entries ----------------------------------------------------------------

int experiod_getNumberOfPeriods(const char* text)
{
    if (!text)
        return 0;
    const std::string_view t = skip_leading_bar(text);
    // A text with no brace at all, or with unbalanced braces, counts as having no entries.
    if (t.find('{') == std::string_view::npos || !balanced(t))
        return 0;
    int depth = 0;
    // Counting starts at one: n bars at depth zero give n+1 entries. "{a}|{b}" gives 2, and a
    // trailing bar adds an empty entry.
    int count = 1;
    for (char c : t) {
        if (c == '{')
            ++depth;
        else if (c == '}')
            --depth;
        else if (c == '|' && depth == 0)
            ++count;
    }
    return count;
}

bool experiod_getPeriod(const char* text, int n, char* out, std::size_t size)
{
    // Calling the counter first also checks that the braces balance before the split.
    if (!text || !out || size == 0 || n < 0 || n >= experiod_getNumberOfPeriods(text))
        return false;
    const std::string_view t = skip_leading_bar(text);
    int depth = 0;
    int index = 0;
    std::size_t start = 0;
    // The loop runs one step past the end and treats that step as a bar, so the last entry is
    // closed the same way as the others.
    for (std::size_t i = 0; i <= t.size(); ++i) {
        const bool end = i == t.size();
        const char c = end ? '|' : t[i];
        if (c == '{')
            ++depth;
        else if (c == '}')
            --depth;
        else if (c == '|' && depth == 0) {
            if (index == n) {
                const std::string_view entry = t.substr(start, i - start);
                // The entry is copied without its bars. It is false when it does not fit into
                // size.
                return Out(out, size).add(entry).ok();
            }
            ++index;
            start = i + 1;
        }
    }
    return false;
}

bool experiod_calendarEntryAt(const char* text, int n, S_PERIOD_CALENTRY* entry)
{
    // The buffer has the size of a date list, so a longer entry fails in experiod_getPeriod.
    char entry_text[EXPERIOD_DATE_LIST_MAX + 1];
    return experiod_getPeriod(text, n, entry_text, sizeof entry_text) &&
           experiod_analyzeCalendarEntry(entry_text, entry);
}

bool experiod_analyzeCalendarEntry(const char* entry, S_PERIOD_CALENTRY* out)
{
    if (!entry || !out)
        return false;
    std::string_view t(entry);
    // The digit after 't' picks the kind: '0' date, '1' range, '2' week-n-day. Any other digit is
    // refused.
    if (t.size() < 3 || t[0] != '{' || t[1] != 't' || t[2] < '0' || t[2] > '2')
        return false;
    const auto kind = static_cast<calentry_type>(t[2] - '0');
    t.remove_prefix(3);
    // The comma after the kind is optional, so "{t0,{...}}" and "{t0{...}}" are both read.
    if (!t.empty() && t.front() == ',')
        t.remove_prefix(1);
    std::string_view body;
    if (!entry_body(t, &body))
        return false;
    // The entry is built in a local and copied to out only at the end, so out is left untouched on
    // failure.
    S_PERIOD_CALENTRY e{};
    e.calentry = kind;
    switch (kind) {
    case calentry_date:
        if (!decode_date_view(body, &e.period_start_or_date))
            return false;
        break;
    case calentry_range:
        // A range body is 21 characters: a 10-character date, ':' at index 10, then the second
        // date from index 11.
        if (body.size() != 21 || body[10] != ':' || !decode_date_view(body.substr(0, 10), &e.period_start_or_date) ||
            !decode_date_view(body.substr(11), &e.period_stop))
            return false;
        break;
    case calentry_weeknday:
        // Three bytes of two hex digits each: month, week of month, day of week.
        if (body.size() != 6)
            return false;
        for (int i = 0; i < 3; ++i)
            if (!experiod_decode_hex(body.data() + 2 * i, &e.WeekNDay[i]))
                return false;
        break;
    }
    *out = e;
    return true;
}

int experiod_encodeCalendarEntryDate(const BACNET_DATE* date, char* out, std::size_t size)
{
    if (!date)
        return 0;
    // Ten characters plus the terminator that encode_date_tostring writes.
    char d[11];
    encode_date_tostring(date, d);
    // "{t0,{" + date + "}}" is 17 characters, so size must be at least 18.
    return Out(out, size).add("{t0,{").add(d).add("}}").result();
}

int experiod_encodeCalendarEntryRange(const BACNET_DATE* start, const BACNET_DATE* stop, char* out,
                                      std::size_t size)
{
    if (!start || !stop)
        return 0;
    char a[11];
    char b[11];
    encode_date_tostring(start, a);
    encode_date_tostring(stop, b);
    // This gives 28 characters: 5 + 10 + 1 + 10 + 2.
    return Out(out, size).add("{t1,{").add(a).add(':').add(b).add("}}").result();
}

int experiod_encodeCalendarEntryWeekNDay(const std::uint8_t week_n_day[3], char* out, std::size_t size)
{
    if (!week_n_day)
        return 0;
    // Six hex digits; the zeroed seventh byte ends the string.
    char hex[7] = {};
    for (int i = 0; i < 3; ++i)
        experiod_encode_hex(week_n_day[i], hex + 2 * i);
    return Out(out, size).add("{t2,{").add(hex).add("}}").result();
}

int experiod_encodeCalendarEntry(const S_PERIOD_CALENTRY* entry, char* out, std::size_t size)
{
    if (!entry)
        return 0;
    // Each kind goes to its own encoder. A calentry value outside the three kinds falls through
    // and returns 0.
    switch (entry->calentry) {
    case calentry_date: return experiod_encodeCalendarEntryDate(&entry->period_start_or_date, out, size);
    case calentry_range:
        return experiod_encodeCalendarEntryRange(&entry->period_start_or_date, &entry->period_stop, out, size);
    case calentry_weeknday: return experiod_encodeCalendarEntryWeekNDay(entry->WeekNDay, out, size);
    }
    return 0;
}

void experiod_encode_hex(std::uint8_t value, char* out)
{
    static constexpr char kDigits[] = "0123456789ABCDEF";
    // The high nibble comes first, in upper case: 0x1F gives "1F".
    out[0] = kDigits[value >> 4];
    out[1] = kDigits[value & 0x0F];
}

bool experiod_decode_hex(const char* text, std::uint8_t* value)
{
    if (!text || !value)
        return false;
    const int high = hex_value(text[0]);
    // The second character is read only when the first is a hex digit, so a terminator in text[0]
    // stops the read there.
    const int low = high < 0 ? -1 : hex_value(text[1]);
    if (low < 0)
        return false;
    *value = static_cast<std::uint8_t>(high * 16 + low);
    return true;
}

// --- Dates -----------------------------------------------------------------------------

void encode_date_tostring(const BACNET_DATE* date, char* out, char separator)
{
    // There is no null check here: callers must pass a valid date and an 11-byte out.
    put_two(date->day, out);
    out[2] = separator;
    put_two(date->month, out + 3);
    out[5] = separator;
    // The year is taken modulo 10000 so it always fills four digits: 2024 gives "2024", 12345
    // gives "2345". The digits are written from the right, index 9 first.
    unsigned year = date->year % 10000u;
    for (int i = 9; i >= 6; --i) {
        out[i] = static_cast<char>('0' + year % 10);
        year /= 10;
    }
    out[10] = '\0';
}

int decode_date_tostring(const char* text, BACNET_DATE* date)
{
    // At least 10 characters are needed, but only the first 10 are read, and 10 is returned so
    // callers can check for a full read.
    if (!text || !date || std::strlen(text) < 10)
        return 0;
    // The two separators are checked on their own, so mixed forms such as "25-12/2024" are read.
    const auto separator = [](char c) { return c == '-' || c == '/'; };
    BACNET_DATE d{};
    if (!two_digits(text, &d.day) || !separator(text[2]) || !two_digits(text + 3, &d.month) || !separator(text[5]))
        return 0;
    unsigned year = 0;
    for (int i = 6; i < 10; ++i) {
        if (text[i] < '0' || text[i] > '9')
            return 0;
        year = year * 10 + static_cast<unsigned>(text[i] - '0');
    }
    // Four digits give at most 9999, which fits in 16 bits. Day and month are not range-checked
    // beyond 255.
    d.year = static_cast<std::uint16_t>(year);
    d.wday = EXPERIOD_ANY;
    *date = d;
    return 10;
}

// --- Periods ---------------------------------------------------------------------------------

bool experiod_decodePeriod(const char* text, BACNET_DATE* start, BACNET_DATE* end)
{
    // ':' must sit at index 10. Characters after the second date are ignored, and the outputs are
    // set only when both dates parse.
    if (!text || !start || !end || std::strlen(text) < 21 || text[10] != ':')
        return false;
    BACNET_DATE a{};
    BACNET_DATE b{};
    if (decode_date_tostring(text, &a) != 10 || decode_date_tostring(text + 11, &b) != 10)
        return false;
    *start = a;
    *end = b;
    return true;
}

int experiod_encodePeriod(const BACNET_DATE* start, const BACNET_DATE* end, char* out, std::size_t size,
                          char separator)
{
    if (!start || !end)
        return 0;
    char a[11];
    char b[11];
    // Both dates use the same separator; the result is 21 characters.
    encode_date_tostring(start, a, separator);
    encode_date_tostring(end, b, separator);
    return Out(out, size).add(a).add(':').add(b).result();
}

// --- Time-values ---------------------------------------------------------------------------

int experiod_decodeTimeValue(const char* text, S_TIME_VALUE* tv)
{
    if (!text || !tv)
        return 0;
    const std::string_view t(text);
    // The entry ends at the first bar or at the end of the text.
    const std::size_t end = std::min(t.find('|'), t.size());
    // At least "HH:MM," plus one value character, which is 7.
    if (end < 7 || t[2] != ':' || t[5] != ',')
        return 0;
    for (int i : {0, 1, 3, 4})
        if (t[i] < '0' || t[i] > '9')
            return 0;
    const int hour = (t[0] - '0') * 10 + (t[1] - '0');
    const int minute = (t[3] - '0') * 10 + (t[4] - '0');
    // Hours run from 0 to 23 and minutes from 0 to 59.
    if (hour > 23 || minute > 59)
        return 0;
    // The value alone, so that "u" without digits is refused here as it is at the end of a text.
    char value_text[EXPERIOD_VALUE_TEXT_MAX + 1] = {};
    // For "08:00,r21.00|...", end is 12, so the value is the 6 characters "r21.00".
    const std::size_t value_len = end - 6;
    // A value of 63 characters or more does not fit value_text and is refused.
    if (value_len >= sizeof value_text)
        return 0;
    std::memcpy(value_text, t.data() + 6, value_len);
    s_any_number value{};
    if (decode_any_number(value_text, &value) <= 0)
        return 0;
    tv->hour = static_cast<std::uint8_t>(hour);
    tv->minute = static_cast<std::uint8_t>(minute);
    tv->value = value;
    // The return counts the characters up to, but not including, the bar.
    return static_cast<int>(end);
}

int experiod_decodeTimeValues(const char* text, S_TIME_VALUE* list, int max)
{
    if (!text || !list)
        return 0;
    std::string_view t = skip_leading_bar(text);
    int count = 0;
    while (count < max && !t.empty()) {
        // There is room for "HH:MM," and the longest value; an entry of 71 characters or more
        // stops the list.
        char entry[EXPERIOD_VALUE_TEXT_MAX + 8] = {};
        const std::size_t end = std::min(t.find('|'), t.size());
        if (end >= sizeof entry)
            break;
        std::memcpy(entry, t.data(), end);
        // The list stops at the first bad entry; the entries already read stay in list.
        if (experiod_decodeTimeValue(entry, &list[count]) == 0)
            break;
        ++count;
        // The entry is skipped, then its bar, so the next loop starts at the next entry.
        t.remove_prefix(end);
        if (!t.empty())
            t.remove_prefix(1);
    }
    return count;
}

bool experiod_appendTimeValue(const S_TIME_VALUE* tv, bool bar, char* out, std::size_t size)
{
    if (!tv || !out)
        return false;
    char value[EXPERIOD_VALUE_TEXT_MAX + 1];
    // The value is encoded first, so nothing is appended when that fails.
    if (encode_any_number(value, &tv->value, sizeof value) <= 0)
        return false;
    char time[7];
    // Hour and minute are taken modulo 100, so each is two digits and the time fits 7 bytes
    // ("HH:MM," plus terminator).
    std::snprintf(time, sizeof time, "%02u:%02u,", static_cast<unsigned>(tv->hour % 100),
                  static_cast<unsigned>(tv->minute % 100));
    // out must already hold a terminated string; the new entry goes after it.
    const std::size_t used = std::strlen(out);
    if (used >= size)
        return false;
    Out tail(out + used, size - used);
    if (bar)
        tail.add('|');
    if (tail.add(time).add(value).ok())
        return true;
    // A partial append is cut back, so out keeps its former text.
    out[used] = '\0';
    return false;
}

int experiod_orderDay(S_TIME_VALUE* list, int count)
{
    // A null list or a count of 0 or 1 is returned unchanged, with negative counts returned as 0.
    if (!list || count <= 1)
        return count < 0 ? 0 : count;
    // The key is minutes since midnight: 08:30 gives 510.
    const auto key = [](const S_TIME_VALUE& tv) { return tv.hour * 60 + tv.minute; };
    S_TIME_VALUE out[EXPERIOD_DAY_ENTRIES_MAX];
    // Entries past EXPERIOD_DAY_ENTRIES_MAX are left out of the result.
    count = std::min(count, EXPERIOD_DAY_ENTRIES_MAX);
    // Each pass that moves an entry leaves fewer inversions, so count passes are
    // always enough; the bound only guards the loop.
    for (int pass = 0; pass <= count + 1; ++pass) {
        int n = 0;
        bool moved = false;
        for (int i = 0; i < count; ++i) {
            if (i == 0) {
                out[n++] = list[i];
                continue;
            }
            // Each entry is compared with the one before it in list, not with the last one placed
            // in out. With keys 510, 480, 600: 480 goes to the front, giving 480, 510; then 600 is
            // higher than 480 and is appended. The next pass moves nothing and ends the loop.
            const int previous = key(list[i - 1]);
            const int current = key(list[i]);
            if (current > previous) {
                out[n++] = list[i];
            } else if (current < previous) {
                std::memmove(out + 1, out, sizeof(S_TIME_VALUE) * static_cast<std::size_t>(n));
                out[0] = list[i];
                ++n;
                moved = true;
            }
            // An equal time repeats the entry just read and is dropped.
        }
        // A pass that dropped a repeat also runs again, because count has changed.
        const bool dropped = n != count;
        std::copy(out, out + n, list);
        count = n;
        if (!moved && !dropped)
            break;
    }
    // Whatever the passes left: ascending, one entry per time.
    std::stable_sort(list, list + count, [&](const auto& a, const auto& b) { return key(a) < key(b); });
    // After the stable sort, unique keeps the first entry of each time.
    count = static_cast<int>(std::unique(list, list + count,
                                         [&](const auto& a, const auto& b) { return key(a) == key(b); }) -
                             list);
    return count;
}

bool experiod_encodeDay(const S_TIME_VALUE* list, int count, char* out, std::size_t size)
{
    if (!out || size == 0)
        return false;
    // out is emptied first because experiod_appendTimeValue appends.
    out[0] = '\0';
    if (count <= 0) {
        // An empty day is stored as a single null value at midnight.
        const S_TIME_VALUE midnight{0, 0, s_any_number{tnull, {}}};
        return experiod_appendTimeValue(&midnight, true, out, size);
    }
    // Entries are written in the order given, each after a bar. On failure, out keeps the entries
    // already appended.
    for (int i = 0; i < count; ++i)
        if (!experiod_appendTimeValue(&list[i], true, out, size))
            return false;
    return true;
}

// --- Texts in program memory -------------------------------------------------------------

bool experiod_readText(std::uint32_t address, char* out, std::size_t max)
{
    // Address 0 and EXPERIOD_NOT_BOUND are refused before the memory interface is called.
    if (!out || address == 0 || address == EXPERIOD_NOT_BOUND)
        return false;
    return bacnet_mem_itfc_getString(out, address, static_cast<std::uint32_t>(max)) >= 0;
}

bool experiod_writeText(std::uint32_t address, const char* text, std::size_t max)
{
    if (!text || address == 0 || address == EXPERIOD_NOT_BOUND)
        return false;
    const std::size_t length = std::strlen(text);
    // Ticket memory does not take texts, and a text longer than max is refused.
    if (length > max || bacnet_mem_itfc_getMemType(address) == BACNET_MEM_TICKET)
        return false;
    // The text is copied into a local buffer, so a text of EXPERIOD_EXCEPTION_TEXT_MAX+1
    // characters or more is refused even when max is larger.
    char copy[EXPERIOD_EXCEPTION_TEXT_MAX + 1];
    if (length >= sizeof copy)
        return false;
    std::memcpy(copy, text, length + 1);
    // It succeeds only when the interface reports exactly length characters written; max+1 is
    // passed as the room, counting the terminator.
    return bacnet_mem_itfc_setString(address, copy, static_cast<std::uint32_t>(max + 1)) == static_cast<int>(length);
}

// --- Special events --------------------------------------------------------------------------

bool experiod_specialEventAt(const char* text, int n, S_SPECIAL_EVENT* event)
{
    // The buffer holds a whole exception-schedule entry; a longer one fails in experiod_getPeriod.
    char event_text[EXPERIOD_EXCEPTION_TEXT_MAX + 1];
    return experiod_getPeriod(text, n, event_text, sizeof event_text) && experiod_decodeSpecialEvent(event_text, event);
}

bool experiod_decodeSpecialEvent(const char* text, S_SPECIAL_EVENT* event)
{
    if (!text || !event)
        return false;
    const std::string_view t(text);
    // {{t<k>,<entry or reference>},{<time-values>},{<priority>}}
    if (t.size() < 4 || t[0] != '{' || matching_brace(t, 0) != t.size() - 1)
        return false;
    const std::string_view inner = t.substr(1, t.size() - 2);
    // what_end closes the first group. For inner "{t0,{t0,{25-12-2024}}},{...},{10}" it is the
    // brace after the date's "}}".
    const std::size_t what_end = matching_brace(inner, 0);
    if (what_end == std::string_view::npos || inner.size() < 5 || inner[1] != 't' ||
        (inner[2] != '0' && inner[2] != '1') || inner[3] != ',')
        return false;
    S_SPECIAL_EVENT e{};
    e.kind = static_cast<std::uint8_t>(inner[2] - '0');
    // The text between the comma and what_end: "{t0,{25-12-2024}}" for kind 0, or
    // "{type,instance}" for kind 1.
    const std::string_view what = inner.substr(4, what_end - 4);
    if (what.size() > EXPERIOD_DATE_LIST_MAX)
        return false;
    // The buffer is zeroed, so the copy is terminated for the parsers below.
    char buffer[EXPERIOD_DATE_LIST_MAX + 1] = {};
    std::memcpy(buffer, what.data(), what.size());
    if (e.kind == 0) {
        if (!experiod_analyzeCalendarEntry(buffer, &e.entry))
            return false;
    } else {
        unsigned type = 0;
        unsigned long instance = 0;
        int used = 0;
        // %n must reach the end of what, so any text after "{type,instance}" is refused; the type
        // must fit 16 bits.
        if (std::sscanf(buffer, "{%u,%lu}%n", &type, &instance, &used) != 2 ||
            static_cast<std::size_t>(used) != what.size() || type > 0xFFFF)
            return false;
        e.ref_type = static_cast<std::uint16_t>(type);
        e.ref_instance = static_cast<std::uint32_t>(instance);
    }
    // What follows the first group must be ",{" for the time-values.
    std::string_view rest = inner.substr(what_end + 1);
    if (rest.size() < 2 || rest[0] != ',' || rest[1] != '{')
        return false;
    rest.remove_prefix(1);
    const std::size_t values_end = matching_brace(rest, 0);
    // values_end-1 is the length of the time-values; more than EXPERIOD_TIME_VALUES_MAX is
    // refused. They are stored as text and not parsed here.
    if (values_end == std::string_view::npos || values_end - 1 > EXPERIOD_TIME_VALUES_MAX)
        return false;
    const std::string_view values = rest.substr(1, values_end - 1);
    std::memcpy(e.time_values, values.data(), values.size());
    e.time_values[values.size()] = '\0';
    rest.remove_prefix(values_end + 1);
    // ",{<priority>}"
    if (rest.size() < 4 || rest[0] != ',' || rest[1] != '{' || rest.back() != '}')
        return false;
    // This is what lies between "{" and the final "}": for ",{10}" the digits are "10".
    const std::string_view digits = rest.substr(2, rest.size() - 3);
    // One to five digits, so the number always fits an unsigned before the clamp.
    if (digits.empty() || digits.size() > 5)
        return false;
    unsigned priority = 0;
    for (char c : digits) {
        if (c < '0' || c > '9')
            return false;
        priority = priority * 10 + static_cast<unsigned>(c - '0');
    }
    // Priorities above 16 are stored as 16; 0 is kept.
    e.priority = static_cast<std::uint8_t>(std::min(priority, 16u));
    *event = e;
    return true;
}

int experiod_encodeSpecialEvent(const S_SPECIAL_EVENT* event, char* out, std::size_t size)
{
    // Only kinds 0 and 1 are written; any other kind gives 0.
    if (!event || event->kind > 1)
        return 0;
    char what[EXPERIOD_DATE_LIST_MAX + 1];
    if (event->kind == 0) {
        if (experiod_encodeCalendarEntry(&event->entry, what, sizeof what) == 0)
            return 0;
    } else {
        // A reference is written "{type,instance}", the form the decoder reads with sscanf.
        std::snprintf(what, sizeof what, "{%u,%lu}", static_cast<unsigned>(event->ref_type),
                      static_cast<unsigned long>(event->ref_instance));
    }
    char head[8];
    // "{{t0," or "{{t1,": the outer brace plus the opening of the first group.
    std::snprintf(head, sizeof head, "{{t%d,", event->kind);
    char priority[12];
    // The priority group also closes the outer brace: "{10}}".
    std::snprintf(priority, sizeof priority, "{%d}}", event->priority);
    // Assembled, this is "{{t<k>," + what + "},{" + time-values + "}," + "{p}}", the layout
    // experiod_decodeSpecialEvent reads back. time_values must be terminated.
    return Out(out, size).add(head).add(what).add("},{").add(event->time_values).add("},").add(priority).result();
}
