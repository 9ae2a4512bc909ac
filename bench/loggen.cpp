// loggen: writes terminal logs, either large ones for measuring the importer or
// the small demo log kept in samples/. Output depends only on the options, so a
// log can be made again instead of being stored.

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace att {

namespace {

using namespace std::chrono_literals;

constexpr std::uint8_t kPacketCode = 0xC0;
constexpr int kMaxRecordsPerPacket = 25;
constexpr std::chrono::sys_days kTerminalEpoch = std::chrono::year{2000} / 1 / 2;

// Benchmark logs: each seed draws its users from its own block of ids, so logs
// made with different seeds never share a (user id, time) pair and one can be
// imported on top of another without repeats.
constexpr std::uint64_t kUserBlock = 1'000'000;
// The highest id is then 999,999 * 1,000,000 + 20,000 = 999,999,020,000, below 0xFF00000000 =
// 1,095,216,660,480. A full id from there on would start with the byte FF that marks a short one.
constexpr std::uint64_t kMaxSeed = 999'999;  // keeps ids below 0xFF00000000, which reads as a short id
// Must not exceed kUserBlock, or the ids of neighbouring seeds would overlap.
constexpr int kBenchUsers = 20'000;
constexpr std::uint32_t kFirstBenchDevice = 5001;
// The last time is at most 820,821,600 (the start) plus 3 * 400,000,000, which is 2,020,821,600
// and below 2,147,483,647. Raising the limit, the largest step between records or the start date
// needs this sum checked again.
constexpr std::int64_t kMaxBenchRecords = 400'000'000;  // times stay inside the signed 32-bit range

constexpr char kUsage[] = R"(Usage: loggen --records N [--devices D] [--per-packet K] [--resend P] [--seed S] [--out FILE]
       loggen --sample [--seed S] [--out FILE]

Writes a terminal log to FILE, or to standard output.

  --records N      N attendance records, all with distinct (user id, time) pairs
                   and check types 0..15; logs with different seeds share none
  --devices D      terminals the packets come from, 1..1000 (default 4)
  --per-packet K   records per packet line, 1..25 (default 10)
  --resend P       P percent of the packets are sent twice, as a terminal does
                   when the acknowledgement is lost: their records are repeats
                   (0..100, default 0)
  --seed S         0..999999 (default 1)
  --sample         the demo log of samples/: a few weeks of check-ins from four
                   terminals with the noise and faults a receiving program logs
)";

// SplitMix64: small, fast, and the same sequence on every platform, which
// std::mt19937's distributions do not promise.
class Random {
public:
    explicit Random(std::uint64_t seed) : m_state(seed) {}

    std::uint64_t next()
    {
        // Unsigned arithmetic wraps by definition, so the sequence is the same everywhere, and a
        // seed of 0 works like any other.
        std::uint64_t z = (m_state += 0x9E3779B97F4A7C15ULL);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        return z ^ (z >> 31);
    }
    // The result is 0 to n - 1; n must be above zero, since it is the divisor.
    int below(int n) { return static_cast<int>(next() % static_cast<std::uint64_t>(n)); }
    // Takes one number from the sequence whatever the percentage: 0 is never true and 100 always
    // is. An added or removed draw changes everything drawn after it, and so the log a seed gives.
    bool chance(int percent) { return below(100) < percent; }

private:
    std::uint64_t m_state;
};

struct Record {
    std::uint64_t userId = 0;    // 40-bit
    std::int32_t seconds = 0;    // since the terminal epoch
    std::uint8_t attFlag = 0;
    std::uint8_t checkByte = 0;  // check type; bit 7 marks a door-open record
    std::uint32_t workType = 0;  // 24-bit
    bool shortUserId = false;    // sent as FF and a 32-bit id
};

// Writes exactly three characters, 0xA5 becoming "A5 " with its space. garbled() finds tokens by
// that width, and whoever ends a line has to remove the last space.
void appendByte(std::string& out, std::uint8_t value)
{
    static constexpr char kDigits[] = "0123456789ABCDEF";
    out += kDigits[value >> 4];
    out += kDigits[value & 0x0F];
    out += ' ';
}

// Writes the lowest `bytes` bytes, highest first, and drops anything above them: 2101 in four
// bytes gives "00 00 08 35 ".
void appendBigEndian(std::string& out, std::uint64_t value, int bytes)
{
    for (int shift = 8 * (bytes - 1); shift >= 0; shift -= 8)
        appendByte(out, static_cast<std::uint8_t>(value >> shift));
}

// Appends one packet line, without its line end.
void appendPacket(std::string& out, std::uint8_t lead, std::uint32_t deviceId, const Record* records, int count)
{
    // The header is 10 tokens: lead, four of device id, packet code, three zeros and the count.
    // Each record adds 14, so a packet of one record has 24. The count has to fit one byte;
    // callers pass at most 25.
    appendByte(out, lead);
    appendBigEndian(out, deviceId, 4);
    appendByte(out, kPacketCode);
    appendBigEndian(out, 0, 3);
    appendByte(out, static_cast<std::uint8_t>(count));
    for (const Record* r = records; r != records + count; ++r) {
        if (r->shortUserId) {
            // Both forms take five bytes, so the record keeps its length: 10001 is "FF 00 00 27
            // 11" short and "00 00 00 27 11" in full. The short form keeps only the low 32 bits of
            // the id.
            appendByte(out, 0xFF);
            appendBigEndian(out, r->userId, 4);
        } else {
            appendBigEndian(out, r->userId, 5);
        }
        appendBigEndian(out, static_cast<std::uint32_t>(r->seconds), 4);
        appendByte(out, r->attFlag);
        appendByte(out, r->checkByte);
        appendBigEndian(out, r->workType, 3);
    }
    out.pop_back();  // tokens are separated, not followed, by a space
}

// Gathers lines in memory and writes them in large blocks. The order is open(), then the lines,
// then finish(); without finish() the lines still in the buffer are lost, because the destructor
// only closes the file.
class Output {
public:
    ~Output()
    {
        // finish() clears m_file after closing it, so the file isn't closed twice. Standard output
        // is not this class's to close.
        if (m_file && m_file != stdout)
            std::fclose(m_file);
    }

    bool open(const std::string& path)
    {
        // Binary mode keeps each line end a single byte in the file on every platform. An empty
        // path stands for standard output.
        m_file = path.empty() ? stdout : std::fopen(path.c_str(), "wb");
        // A flush comes only after a whole line, so the buffer can pass kFlushSize by one line.
        // The longest packet, 25 records, has 360 tokens or 1080 characters with its line end, so
        // the extra 4096 spares a reallocation.
        m_buffer.reserve(kFlushSize + 4096);
        return m_file != nullptr;
    }

    // The line being built; end it with endLine().
    std::string& buffer() { return m_buffer; }

    void endLine()
    {
        m_buffer += '\n';
        if (m_buffer.size() >= kFlushSize)
            flush();
    }

    void line(std::string_view text)
    {
        m_buffer += text;
        endLine();
    }

    bool finish()
    {
        flush();
        // flush() doesn't look at the result of its writes. The stream's error flag stays set, so
        // a block that failed much earlier still shows up here.
        const bool ok = std::fflush(m_file) == 0 && !std::ferror(m_file);
        if (m_file != stdout) {
            // Closing can fail too, and it happens even after an earlier error, so that the file
            // is released either way.
            const bool closed = std::fclose(m_file) == 0;
            m_file = nullptr;
            return ok && closed;
        }
        return ok;
    }

private:
    static constexpr std::size_t kFlushSize = 1 << 20;

    void flush()
    {
        std::fwrite(m_buffer.data(), 1, m_buffer.size(), m_file);
        m_buffer.clear();
    }

    std::FILE* m_file = nullptr;
    std::string m_buffer;
};

// Counts plain calendar days and clock time, with no time zone or daylight saving. For 2026-01-05
// at 6:00 that is 9500 days * 86,400 + 21,600 = 820,821,600.
std::int32_t terminalSeconds(std::chrono::sys_days day, std::chrono::seconds timeOfDay)
{
    return static_cast<std::int32_t>(std::chrono::duration_cast<std::chrono::seconds>(day - kTerminalEpoch).count() +
                                     timeOfDay.count());
}

// --- benchmark logs ---------------------------------------------------------

struct BenchOptions {
    // Negative means the option was not given, which run() uses to tell the two kinds of log
    // apart. 0 is a valid request and gives an empty log.
    std::int64_t records = -1;
    int devices = 4;
    int perPacket = 10;
    int resendPercent = 0;
    std::uint64_t seed = 1;
};

// Mostly in and out, now and then one of the other statuses.
std::uint8_t benchCheckType(Random& random)
{
    const int roll = random.below(100);
    if (roll < 45)
        return 0;
    if (roll < 90)
        return 1;
    // Rolls 90 to 99 end here and draw once more: 2 plus 0 to 13 gives 2 to 15, so all types stay
    // within 0 to 15.
    return static_cast<std::uint8_t>(2 + random.below(14));
}

void writeBenchLog(Output& out, const BenchOptions& options)
{
    Random random(options.seed);
    // Seed 1 draws its users from 1,000,001 to 1,020,000, seed 2 from 2,000,001 to 2,020,000.
    const std::uint64_t firstUser = options.seed * kUserBlock + 1;
    // Times only grow, one to three seconds apart, so every (user, time) pair
    // is new while the users still come in random order as at a real terminal.
    std::int64_t seconds = terminalSeconds(std::chrono::year{2026} / 1 / 5, 6h);

    // Reused for every packet. The loop sets each field but shortUserId, which stays false, so
    // these logs carry full ids only.
    std::array<Record, kMaxRecordsPerPacket> packet{};
    std::int64_t left = options.records;
    for (std::uint64_t packetIndex = 0; left > 0; ++packetIndex) {
        // The last packet takes what is left: 25 records at 10 per packet go out as 10, 10 and 5.
        const int count = static_cast<int>(std::min<std::int64_t>(left, options.perPacket));
        for (int i = 0; i < count; ++i) {
            Record& r = packet[static_cast<std::size_t>(i)];
            // Grows by at least one second per record, across packets too. Users are drawn with
            // repetition, so this step alone keeps the (user, time) pairs distinct.
            seconds += 1 + random.below(3);
            r.userId = firstUser + static_cast<std::uint64_t>(random.below(kBenchUsers));
            r.seconds = static_cast<std::int32_t>(seconds);
            r.attFlag = static_cast<std::uint8_t>(random.below(2));
            r.checkByte = benchCheckType(random);
            // Nine in ten records have no work type; the others draw a second number, which may be
            // 0 as well.
            r.workType = random.chance(90) ? 0 : static_cast<std::uint32_t>(random.below(1000));
        }
        // Packets go round the terminals in turn: with four devices, 5001 to 5004 and then 5001
        // again.
        const auto device = kFirstBenchDevice + static_cast<std::uint32_t>(packetIndex % options.devices);
        appendPacket(out.buffer(), 0xA5, device, packet.data(), count);
        out.endLine();
        // Drawn only when asked for, so that logs without resends stay as they were.
        if (options.resendPercent > 0 && random.chance(options.resendPercent)) {
            // The same bytes once more. Repeats are not taken off `left`, so the log still has the
            // requested number of distinct records.
            appendPacket(out.buffer(), 0xA5, device, packet.data(), count);
            out.endLine();
        }
        left -= count;
    }
}

// --- the demo log -----------------------------------------------------------

struct Terminal {
    std::uint32_t id;
    // First byte of the terminal's packets and heartbeats.
    std::uint8_t lead;
    const char* address;
};

// samples/demo-devices.sql registers the first three; the warehouse terminal is
// new and nobody has added it yet.
constexpr Terminal kEntrance{2101, 0xA5, "192.168.10.21"};
constexpr Terminal kBackDoor{2102, 0xA5, "192.168.10.22"};
constexpr Terminal kTurnstile{2103, 0xA3, "192.168.10.23"};  // RecStatus 1: whatever is pressed counts as In
constexpr Terminal kWarehouse{2117, 0xA5, "192.168.10.37"};
// The order here sets both the slot numbers of Pending and the order in which upload() lets the
// terminals connect.
constexpr std::array<const Terminal*, 4> kTerminals{&kEntrance, &kBackDoor, &kTurnstile, &kWarehouse};

// The pointers must be to entries of kTerminals, because slot() looks terminals up by address.
struct Employee {
    std::uint64_t userId;
    const Terminal* in;   // where the day starts
    const Terminal* out;  // where it ends
};

constexpr std::array<Employee, 12> kEmployees{{
    {10001, &kEntrance, &kEntrance},   {10002, &kEntrance, &kEntrance},   {10003, &kEntrance, &kEntrance},
    {10004, &kEntrance, &kEntrance},   {10005, &kEntrance, &kEntrance},   {10006, &kBackDoor, &kBackDoor},
    {10007, &kBackDoor, &kBackDoor},   {10008, &kBackDoor, &kBackDoor},   {10009, &kTurnstile, &kEntrance},
    {10010, &kTurnstile, &kEntrance},  {10011, &kTurnstile, &kEntrance},  {10012, &kEntrance, &kEntrance},
}};

enum CheckType : std::uint8_t { kIn = 0, kOut = 1, kBreakOut = 2, kBreakIn = 3 };
constexpr std::uint8_t kDoorOpen = 0x80;
constexpr std::uint8_t kUnknownCheckType = 0x14;  // a function key no Status row stands for

// Builds each working day in memory, alters it with that day's faults, then writes it as the
// terminals' uploads between the receiver's own notes. The draws share one generator, so their
// order is part of what a seed stands for.
class SampleWriter {
public:
    SampleWriter(Output& out, std::uint64_t seed) : m_out(out), m_random(seed) {}

    void write()
    {
        const std::chrono::sys_days first = std::chrono::year{2026} / 11 / 2;
        const std::chrono::sys_days last = std::chrono::year{2026} / 11 / 20;
        // note() takes its date from m_day, so it has to be set before the first note. After the
        // loop it still holds the last working day, which dates the closing note.
        m_day = first;
        note(7h + 2min + 11s, "Receiver started, listening on UDP port 5010");
        m_out.line("Log file: attendance-log.txt (append)");
        // Counts working days only, from 0 on Monday 2 November to 14 on Friday 20 November; 12 is
        // Wednesday the 18th. The special cases below pick their days by this number, so another
        // date range moves or loses them.
        int dayIndex = 0;
        for (std::chrono::sys_days day = first; day <= last; day += std::chrono::days{1}) {
            const std::chrono::weekday weekday{day};
            if (weekday == std::chrono::Saturday || weekday == std::chrono::Sunday) {
                // One line for the whole weekend; Sunday adds nothing.
                if (weekday == std::chrono::Saturday)
                    m_out.line("Auto backup of the attendance log finished");
                continue;
            }
            m_day = day;
            writeDay(dayIndex++);
        }
        note(19h + 5min, "Receiver stopped");
    }

private:
    using Pending = std::array<std::vector<Record>, kTerminals.size()>;

    // Position in kTerminals, the turnstile being 2. A terminal outside that table would give an
    // index past the end of Pending.
    static std::size_t slot(const Terminal* terminal)
    {
        return static_cast<std::size_t>(std::find(kTerminals.begin(), kTerminals.end(), terminal) - kTerminals.begin());
    }

    // The spread itself is not reached: 12h with 30min gives 12:00:00 to 12:29:59.
    std::chrono::seconds around(std::chrono::seconds from, std::chrono::minutes spread)
    {
        return from + std::chrono::seconds{m_random.below(static_cast<int>(spread.count() * 60))};
    }

    Record record(std::uint64_t userId, std::chrono::seconds at, std::uint8_t checkByte)
    {
        Record r;
        r.userId = userId;
        // Dated by m_day, so write() must have moved on to the right day first.
        r.seconds = terminalSeconds(m_day, at);
        r.checkByte = checkByte;
        r.attFlag = 1;
        return r;
    }

    void writeDay(int dayIndex)
    {
        m_out.line("");
        char heading[64];
        const std::chrono::year_month_day date{m_day};
        // Indexed by c_encoding(), which counts from Sunday as 0.
        static constexpr const char* kWeekdays[] = {"Sunday", "Monday", "Tuesday", "Wednesday",
                                                    "Thursday", "Friday", "Saturday"};
        std::snprintf(heading, sizeof heading, "==== %04d-%02u-%02u %s ====", static_cast<int>(date.year()),
                      static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                      kWeekdays[std::chrono::weekday{m_day}.c_encoding()]);
        m_out.line(heading);

        // One list per terminal slot, filled in employee order; upload() sorts by time later.
        Pending morning;
        Pending evening;
        for (const Employee& employee : kEmployees) {
            if (m_random.chance(5))
                continue;  // away that day
            const Terminal* in = employee.in;
            const Terminal* out = employee.out;
            // Two of the back-door staff move to the warehouse for the last week.
            if (dayIndex >= 12 && (employee.userId == 10007 || employee.userId == 10008))
                in = out = &kWarehouse;

            std::uint8_t inByte = kIn;
            // These tests look at the terminal after the warehouse move, so someone moved there no
            // longer draws the back door's chance.
            if (in == &kTurnstile && m_random.chance(30))
                inByte = kOut;  // wrong key; the turnstile's RecStatus makes it In
            if (in == &kBackDoor && m_random.chance(15))
                inByte |= kDoorOpen;
            // Falls between 7:40:00 and 9:04:59, before the morning upload at 9:31. Leaving times
            // end at 18:29:59 for the same reason, ahead of the upload at 18:44.
            const auto arrival = around(7h + 40min, 85min);
            morning[slot(in)].push_back(record(employee.userId, arrival, inByte));

            if (m_random.chance(30)) {
                // Kept in a variable so that the return is exactly 35 minutes later. The break is
                // over by 13:05, well before the earliest leaving time of 16:50.
                const auto breakOut = around(12h, 30min);
                evening[slot(out)].push_back(record(employee.userId, breakOut, kBreakOut));
                evening[slot(out)].push_back(record(employee.userId, breakOut + 35min, kBreakIn));
            }
            evening[slot(out)].push_back(record(employee.userId, around(16h + 50min, 100min), kOut));
        }
        // Has to come before the upload, as it changes the lists that are about to be written.
        addFaults(dayIndex, morning);

        if (dayIndex % 3 == 1)
            heartbeat(kTurnstile, 8h + 15min);
        upload(dayIndex, true, morning, 9h + 31min);
        if (dayIndex % 4 == 2)
            heartbeat(kEntrance, 13h + 2min);
        upload(dayIndex, false, evening, 18h + 44min);
    }

    // Records that the importer has to leave out or refuse.
    void addFaults(int dayIndex, Pending& morning)
    {
        // The list is still in employee order, so front() is the first entrance employee present
        // that day, not the earliest arrival.
        auto& entrance = morning[slot(&kEntrance)];
        if (dayIndex == 3 && !entrance.empty())
            entrance.front().shortUserId = true;  // older firmware sends a short id with an FF marker
        if (dayIndex == 6 && !entrance.empty()) {
            // A function key pressed before the real check-in.
            Record wrongKey = entrance.front();
            // Forty seconds earlier than the real record, so the sort in upload() puts it first
            // although it is appended at the end.
            wrongKey.seconds -= 40;
            wrongKey.checkByte = kUnknownCheckType;
            entrance.push_back(wrongKey);
        }
        if (dayIndex == 4)
            morning[slot(&kTurnstile)].push_back(record(0, around(8h, 30min), kIn));  // face not recognised
    }

    void upload(int dayIndex, bool isMorning, Pending& pending, std::chrono::seconds at)
    {
        for (const Terminal* terminal : kTerminals) {
            std::vector<Record>& records = pending[slot(terminal)];
            if (records.empty())
                continue;
            std::sort(records.begin(), records.end(),
                      [](const Record& a, const Record& b) { return a.seconds < b.seconds; });
            // Each terminal with records connects 20 to 69 seconds after the time reached so far;
            // one without records is skipped and draws nothing.
            at += std::chrono::seconds{20 + m_random.below(50)};
            noteFrom(*terminal, at, "connected");

            // Terminals send at most eight records a packet.
            bool lost = false;
            for (std::size_t first = 0; first < records.size() && !lost; first += 8) {
                // Nine records make one packet of 8 and one of 1.
                const int count = static_cast<int>(std::min<std::size_t>(8, records.size() - first));
                std::string line;
                appendPacket(line, terminal->lead, terminal->id, records.data() + first, count);
                const bool firstPacket = first == 0;
                if (firstPacket && !isMorning && dayIndex == 2 && terminal == &kBackDoor) {
                    // The packet is written here and again below the branches, giving the same
                    // records twice.
                    m_out.line(line);
                    noteFrom(*terminal, at + 31s, "no ack within 30 s, terminal sent the packet again");
                } else if (firstPacket && isMorning && dayIndex == 5 && terminal == &kEntrance) {
                    // Only this copy is damaged; the intact line follows below as the second try.
                    m_out.line(garbled(line));
                    noteFrom(*terminal, at + 1s, "bad checksum, asked the terminal to send again");
                } else if (firstPacket && !isMorning && dayIndex == 9 && terminal == &kBackDoor) {
                    m_out.line(garbled(line));
                    noteFrom(*terminal, at + 2s, "connection reset by peer");
                    lost = true;  // the terminal thinks it delivered them
                    // Skips the intact copy. The loop condition then sees `lost` and leaves out
                    // the terminal's remaining packets, and no acknowledgement is noted.
                    continue;
                }
                m_out.line(line);
            }
            if (lost)
                continue;
            char text[64];
            std::snprintf(text, sizeof text, "%zu records, ack sent", records.size());
            noteFrom(*terminal, at + 2s, text);
        }
    }

    // Works on its own copy, so the caller can still write the undamaged line.
    std::string garbled(std::string line)
    {
        // Any token after the header; each token takes three characters.
        const std::size_t token = 10 + static_cast<std::size_t>(m_random.below(14));
        // Z is no hex digit, so the token can't be read as a byte. Tokens 10 to 23 are the first
        // record, which every packet has; the last possible character is 3 * 23 + 1 = 70, the
        // final one of a packet with a single record.
        line[3 * token] = 'Z';
        line[3 * token + 1] = 'Z';
        return line;
    }

    void heartbeat(const Terminal& terminal, std::chrono::seconds at)
    {
        noteFrom(terminal, at, "heartbeat");
        std::string line;
        appendByte(line, terminal.lead);
        appendBigEndian(line, terminal.id, 4);
        // Stands where a record packet has kPacketCode, and four zero bytes follow, so the line
        // has 10 tokens and no records.
        appendByte(line, 0xB1);
        appendBigEndian(line, 0, 4);
        line.pop_back();
        m_out.line(line);
    }

    void note(std::chrono::seconds at, const char* text)
    {
        const std::chrono::year_month_day date{m_day};
        const auto hms = std::chrono::hh_mm_ss<std::chrono::seconds>{at};
        // Holds the longest text noteFrom() can pass, 127 characters, after the 20 of date and
        // time; snprintf cuts off anything longer.
        char line[160];
        std::snprintf(line, sizeof line, "%04d-%02u-%02u %02d:%02d:%02d %s", static_cast<int>(date.year()),
                      static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                      static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                      static_cast<int>(hms.seconds().count()), text);
        m_out.line(line);
    }

    void noteFrom(const Terminal& terminal, std::chrono::seconds at, const char* text)
    {
        char line[128];
        std::snprintf(line, sizeof line, "[%u %s] %s", terminal.id, terminal.address, text);
        note(at, line);
    }

    // Not owned; it must be open before write() and outlive this object.
    Output& m_out;
    Random m_random;
    std::chrono::sys_days m_day{};
};

// --- command line -------------------------------------------------------------

template <typename T>
bool parseNumber(std::string_view text, T* value)
{
    // The whole text has to be a number: an empty value, "4x", "+4" and one too large for T all
    // fail. After "4x" *value already holds 4, so callers must stop on false.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), *value);
    return error == std::errc{} && end == text.data() + text.size();
}

int usageError(const char* message)
{
    std::fprintf(stderr, "loggen: %s\nTry 'loggen --help' for more information.\n", message);
    // Exit code for a wrong command line; run() uses 1 for a log that can't be written.
    return 2;
}

int run(int argc, char* argv[])
{
    BenchOptions bench;
    bool sample = false;
    std::string outPath;
    for (int i = 1; i < argc; ++i) {
        const std::string_view option = argv[i];
        if (option == "-h" || option == "--help") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        // Takes no value, so it is handled before the check that a value follows.
        if (option == "--sample") {
            sample = true;
            continue;
        }
        if (i + 1 >= argc)
            return usageError("an option is missing its value, or is unknown");
        // The next argument is the value whatever it looks like, even another option. When an
        // option is repeated, the last one counts.
        const std::string_view value = argv[++i];
        bool ok = false;
        if (option == "--records")
            ok = parseNumber(value, &bench.records) && bench.records >= 0 && bench.records <= kMaxBenchRecords;
        else if (option == "--devices")
            ok = parseNumber(value, &bench.devices) && bench.devices >= 1 && bench.devices <= 1000;
        else if (option == "--per-packet")
            ok = parseNumber(value, &bench.perPacket) && bench.perPacket >= 1 &&
                 bench.perPacket <= kMaxRecordsPerPacket;
        else if (option == "--resend")
            ok = parseNumber(value, &bench.resendPercent) && bench.resendPercent >= 0 && bench.resendPercent <= 100;
        else if (option == "--seed")
            ok = parseNumber(value, &bench.seed) && bench.seed <= kMaxSeed;
        else if (option == "--out")
            ok = !(outPath = value).empty();
        else
            return usageError("unknown option");
        if (!ok)
            return usageError("an option value is out of range; see --help");
    }
    // True when both were given or neither was. --records 0 counts as given, so it can't be
    // combined with --sample either.
    if (sample == (bench.records >= 0))
        return usageError("give either --records N or --sample");

    Output out;
    if (!out.open(outPath)) {
        std::fprintf(stderr, "loggen: cannot write %s: %s\n", outPath.c_str(), std::strerror(errno));
        return 1;
    }
    // The demo log uses only the seed; the other benchmark options are accepted with --sample but
    // have no effect.
    if (sample)
        SampleWriter(out, bench.seed).write();
    else
        writeBenchLog(out, bench);
    // Write errors surface only here, after the whole log has been generated, and the part already
    // written stays in place.
    if (!out.finish()) {
        std::fprintf(stderr, "loggen: writing the log failed\n");
        return 1;
    }
    return 0;
}

}  // namespace

}  // namespace att

int main(int argc, char* argv[])
{
    return att::run(argc, argv);
}
