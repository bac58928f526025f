// What the system benchmark measured, and the files it writes from it: a
// Markdown section with the tables and the targets, and data for the plot.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace kvon::bench {

// Bytes for one page size and one edit, all from the same run.
struct EditResult {
    std::string page;                   // "10 KB", ...
    std::string edit;                   // the edit's name
    size_t oldBytes = 0;                // the page the requester holds
    size_t newBytes = 0;                // the page after the edit: the full body
    size_t changedItems = 0;            // line items that differ between the two
    std::string kind;                   // the relay's reply: Full, Incremental or NoChange
    size_t reply = 0;                   // the relay's reply frame on the link
    size_t requestFrame = 0;            // the request delta's frame on the link
    size_t exchange = 0;                // both handshake messages, request frame and reply
    size_t fullReply = 0;               // the reply a requester without the page gets
    size_t floor = 0;                   // the smallest reply the format has for this change
    size_t gzip = 0;                    // gzip -9 of the new page
    size_t brotli = 0;                  // brotli -q 11 of the new page
    size_t zstdPatch = 0;               // zstd -19 --patch-from=old new
    size_t xdelta = 0;                  // xdelta3 -9 -e -s old new
    std::optional<size_t> notModified;  // a conditional GET answered 304, unchanged page only
    bool bodyMatched = false;           // the relay handed the client exactly the new page
};

struct LatencyStats {
    double median = 0;  // seconds
    double p95 = 0;
    size_t samples = 0;
    size_t failures = 0;  // replies other than 200
};

struct LatencyResult {
    std::string page;
    size_t bytes = 0;
    LatencyStats relay;     // through the requesting node's socket and the link
    LatencyStats direct;    // curl in the requesting node's namespace to the origin
    LatencyStats upstream;  // curl in the serving node's namespace to the origin
};

struct SystemReport {
    std::vector<EditResult> edits;
    std::vector<LatencyResult> latency;
    size_t requests = 0;                // sequential requests per latency series
    double seconds = 0;                 // the whole run
    std::string loadBefore, loadAfter;  // the machine's load averages (1, 5, 15 min)
};

// Writes system.md, bytes.dat and latency.dat into dir. Returns false when
// a file cannot be written.
bool writeSystemReport(const SystemReport& report, const std::string& dir);

}  // namespace kvon::bench
