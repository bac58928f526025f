/*
 * Turns a SystemReport into Markdown and plot data in a directory. writeSystemReport writes
 * system.md as targets, notes, a bytes table, a ratio table, a correctness line, a latency table
 * and the total time, then writes bytes.dat and latency.dat for gnuplot. The targets and notes
 * work on r.edits and r.latency and look rows up by fixed labels: the edit names "unchanged" and
 * "one line changed", and the page labels "100 KB" and "10 KB". Those labels must match what the
 * producer of the report wrote. The shared helpers group digits, guard divisions by zero and
 * format three significant digits.
 */
#include "report.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <fstream>

namespace kvon::bench {

namespace {

// Every reply frame: length prefix, nonce, tag and type byte.
constexpr size_t kFrameFixed = 4 + 12 + 16 + 1;
// The unchanged page's reply: the frame with a StateID and a version.
constexpr size_t kNoChangeReply = kFrameFixed + 8 + 8;
// An incremental delta's fields besides its entries, with the serving
// node's content type "text/html; charset=utf-8" (24 bytes).
constexpr size_t kIncrementalFixed = 8 + 8 + 8 + 2 + 4 + 24 + 4;
// The unchanged page's reply must be at most a quarter of the 304 exchange.
constexpr double kMaxShareOf304 = 0.25;
// With one line changed on the kFloorPage page, the reply must be under 0.5% of the new body.
constexpr double kMaxShareOfBody = 0.005;
// Applied only to the page labelled "10 KB".
constexpr double kMaxLatencyRatio = 3.0;
// These must equal an EditResult's page label and the edit name from pageEdits, or find() returns
// null and the two floor rows are left out.
constexpr const char* kFloorPage = "100 KB";
constexpr const char* kOneLineEdit = "one line changed";

// Puts a comma before each group of three digits counted from the right: 1234567 gives "1,234,567"
// and 999 gives "999".
std::string grouped(size_t value) {
    const std::string digits = std::to_string(value);
    std::string out;
    for (size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return out;
}

// A zero whole gives 0 instead of dividing by zero.
double share(size_t part, size_t whole) {
    return whole == 0 ? 0 : static_cast<double>(part) / static_cast<double>(whole);
}

// Three significant digits, without exponents: 0.0000467, 0.163, 1,350.
std::string significant(double value) {
    // For values below 1000, decimals is 2 - floor(log10 v). 0.163 has floor -1, so it gets 3
    // decimals, "0.163". 0.0000467 has floor -5, so it gets 7 decimals, "0.0000467". 12.34 gets 1
    // decimal, "12.3". Zero and negative values print as "0".
    if (value >= 1000) return grouped(static_cast<size_t>(std::llround(value)));
    if (value <= 0) return "0";
    const int decimals = std::max(0, 2 - static_cast<int>(std::floor(std::log10(value))));
    return fmt::format("{:.{}f}", value, decimals);
}

std::string ratio(size_t part, size_t whole) {
    return significant(share(part, whole));
}
std::string percent(size_t part, size_t whole) {
    return significant(100 * share(part, whole)) + "%";
}
// Seconds to milliseconds with two decimals.
std::string millis(double seconds) {
    return fmt::format("{:.2f}", seconds * 1000);
}
std::string verdict(bool met) {
    return met ? "**met**" : "**missed**";
}

// Returns the first result with that page and edit, or null when there is none.
const EditResult* find(const SystemReport& r, const std::string& page, const std::string& edit) {
    for (const auto& e : r.edits)
        if (e.page == page && e.edit == edit) return &e;
    return nullptr;
}

// One row per edit result, in the order of r.edits. The relay's reply is in bold, and a result
// without a 304 figure shows an en dash.
void writeBytesTable(std::ostream& out, const SystemReport& r) {
    out << "### Bytes per reply\n\n"
           "| page | edit | changed lines | relay reply | kind | format floor | full reply | "
           "full body | gzip -9 | brotli -q 11 | zstd -19 --patch-from | xdelta3 -9 | "
           "304 exchange | link exchange |\n"
           "|---|---|--:|--:|---|--:|--:|--:|--:|--:|--:|--:|--:|--:|\n";
    for (const auto& e : r.edits)
        out << fmt::format(
            "| {} | {} | {} | **{}** | {} | {} | {} | {} | {} | {} | {} | {} | {} | {} |\n", e.page,
            e.edit, grouped(e.changedItems), grouped(e.reply), e.kind, grouped(e.floor),
            grouped(e.fullReply), grouped(e.newBytes), grouped(e.gzip), grouped(e.brotli),
            grouped(e.zstdPatch), grouped(e.xdelta),
            e.notModified ? grouped(*e.notModified) : std::string("–"), grouped(e.exchange));
    out << "\n";
}

// The full-body column is a percentage; the others are plain ratios of the reply to the column's
// bytes.
void writeRatioTable(std::ostream& out, const SystemReport& r) {
    out << "### The relay's reply as a share of each alternative\n\n"
           "Relay reply ÷ the column's bytes; below 1 the relay sends less.\n\n"
           "| page | edit | ÷ full body | ÷ full reply | ÷ gzip -9 | ÷ brotli -q 11 | "
           "÷ zstd patch | ÷ xdelta3 | ÷ 304 exchange |\n"
           "|---|---|--:|--:|--:|--:|--:|--:|--:|\n";
    for (const auto& e : r.edits)
        out << fmt::format("| {} | {} | {} | {} | {} | {} | {} | {} | {} |\n", e.page, e.edit,
                           percent(e.reply, e.newBytes), ratio(e.reply, e.fullReply),
                           ratio(e.reply, e.gzip), ratio(e.reply, e.brotli),
                           ratio(e.reply, e.zstdPatch), ratio(e.reply, e.xdelta),
                           e.notModified ? ratio(e.reply, *e.notModified) : std::string("–"));
    out << "\n";
}

void writeLatencyTable(std::ostream& out, const SystemReport& r) {
    out << fmt::format(
        "### Latency, {} sequential requests per series (milliseconds)\n\n"
        "The three series take turns request by request, so every series sees the same "
        "machine.\n\n"
        "| page | relay median | direct median | **median ratio** | relay p95 | direct p95 | "
        "p95 ratio | origin from the serving node, median | failed |\n"
        "|---|--:|--:|--:|--:|--:|--:|--:|--:|\n",
        r.requests);
    // The failed column adds up the failures of all three series.
    for (const auto& l : r.latency)
        out << fmt::format(
            "| {} ({} bytes) | {} | {} | **{:.2f}** | {} | {} | {:.2f} | {} | {} |\n", l.page,
            grouped(l.bytes), millis(l.relay.median), millis(l.direct.median),
            l.relay.median / l.direct.median, millis(l.relay.p95), millis(l.direct.p95),
            l.relay.p95 / l.direct.p95, millis(l.upstream.median),
            l.relay.failures + l.direct.failures + l.upstream.failures);
    out << "\n";
}

void writeTargets(std::ostream& out, const SystemReport& r) {
    out << "### Targets\n\n| target | figure | result |\n|---|---|---|\n";

    // Both flags start true and only "unchanged" results can clear them, so with no such result
    // both rows read met with empty figures. A result without a 304 figure shows "?" and counts as
    // missed.
    bool all49 = true, allQuarter = true;
    std::string sizes, shares;
    for (const auto& e : r.edits) {
        if (e.edit != "unchanged") continue;
        // kNoChangeReply is 33 + 8 + 8 = 49 bytes, and the reply has to equal it exactly.
        all49 = all49 && e.reply == kNoChangeReply;
        const bool quarter = e.notModified && share(e.reply, *e.notModified) <= kMaxShareOf304;
        allQuarter = allQuarter && quarter;
        sizes +=
            fmt::format("{}{}: {} bytes ({})", sizes.empty() ? "" : "; ", e.page, e.reply, e.kind);
        shares += fmt::format("{}{}: {} / {} = {}", shares.empty() ? "" : "; ", e.page, e.reply,
                              e.notModified ? grouped(*e.notModified) : "?",
                              e.notModified ? ratio(e.reply, *e.notModified) : "?");
    }
    out << fmt::format("| unchanged page: reply of {} bytes on the link | {} | {} |\n",
                       kNoChangeReply, sizes, verdict(all49));
    out << fmt::format("| unchanged page: reply ≤ ¼ of a 304 exchange | {} | {} |\n", shares,
                       verdict(allQuarter));

    // Both floor rows are written only when the 100 KB page has a one-line-changed result.
    if (const EditResult* e = find(r, kFloorPage, kOneLineEdit)) {
        out << fmt::format(
            "| one line changed, {} page: reply < 0.5% of the full body | "
            "{} / {} = {} | {} |\n",
            kFloorPage, e->reply, grouped(e->newBytes), percent(e->reply, e->newBytes),
            verdict(share(e->reply, e->newBytes) < kMaxShareOfBody));
        out << fmt::format(
            "| one line changed, {} page: reply ≤ the format's floor | "
            "reply {} bytes, floor {} bytes | {} |\n",
            kFloorPage, e->reply, e->floor, verdict(e->reply <= e->floor));
    }

    size_t within = 0;
    double worst = 0;
    std::string worstCase;
    for (const auto& e : r.edits) {
        within += e.reply <= e.fullReply ? 1 : 0;
        // >= lets a later result with the same share take the place, so worstCase names the last
        // of any tie. With no results, the row shows 0 and an empty case.
        if (share(e.reply, e.fullReply) >= worst) {
            worst = share(e.reply, e.fullReply);
            worstCase = e.page + ", " + e.edit;
        }
    }
    out << fmt::format(
        "| reply ≤ full reply for every page and edit | {} of {}; largest "
        "reply ÷ full reply {:.3f} ({}) | {} |\n",
        within, r.edits.size(), worst, worstCase, verdict(within == r.edits.size()));

    // Only the page labelled "10 KB" is checked against the 3× limit; the other pages get their
    // ratios reported without a verdict.
    for (const auto& l : r.latency) {
        const double median = l.relay.median / l.direct.median;
        if (l.page == "10 KB")
            out << fmt::format(
                "| 10 KB page: relay median ≤ 3× direct median | {} ms / {} ms = "
                "{:.2f} | {} |\n",
                millis(l.relay.median), millis(l.direct.median), median,
                verdict(median <= kMaxLatencyRatio));
        else
            out << fmt::format(
                "| {} page: latency ratio reported | median {:.2f}, p95 {:.2f} | "
                "reported |\n",
                l.page, median, l.relay.p95 / l.direct.p95);
    }
    out << "| zstd and xdelta3 ratios for every edit | the ratio table above | reported |\n\n";
}

// Cases of edit that went out as full replies although lines changed, as
// "<page>: <changed items>" joined by commas.
std::string fullReplyCases(const SystemReport& r, const std::string& edit) {
    // For example "1,234 of 100 KB, 12,345 of 1 MB", in the order of r.edits.
    std::string cases;
    for (const auto& e : r.edits)
        if (e.edit == edit && e.kind == "Full" && e.changedItems > 0)
            cases += fmt::format("{}{} of {}", cases.empty() ? "" : ", ", grouped(e.changedItems),
                                 e.page);
    return cases;
}

// What the figures show that the targets do not, worked out from them.
void writeNotes(std::ostream& out, const SystemReport& r) {
    out << "### Notes\n\n";
    // Edit names that produced a full reply despite changed lines, each kept once in the order
    // first seen.
    std::vector<std::string> fullEdits;
    for (const auto& e : r.edits)
        if (e.kind == "Full" && e.changedItems > 0 &&
            std::find(fullEdits.begin(), fullEdits.end(), e.edit) == fullEdits.end())
            fullEdits.push_back(e.edit);
    for (const auto& edit : fullEdits) {
        std::string title = edit;
        // Upper-cases the first letter, so "one line inserted at the top" starts the note as "One
        // line inserted at the top".
        title[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(title[0])));
        out << fmt::format(
            "- {}: the reply is the full one. Line items are keyed by line number, so every line "
            "after the edit moves to a new key ({} line items differ); an incremental reply "
            "would be no smaller than the full one, and the serving node sends the full one.\n",
            title, fullReplyCases(r, edit));
    }

    // Strictly smaller only; a tie does not count for the alternative.
    size_t zstdSmaller = 0, xdeltaSmaller = 0, gzipSmaller = 0;
    for (const auto& e : r.edits) {
        zstdSmaller += e.zstdPatch < e.reply ? 1 : 0;
        xdeltaSmaller += e.xdelta < e.reply ? 1 : 0;
        gzipSmaller += e.gzip < e.reply ? 1 : 0;
    }
    out << fmt::format(
        "- zstd --patch-from is smaller than the relay's reply in {0} of {1} cases, xdelta3 in "
        "{2} of {1}: both encode byte-level differences against the old page and compress "
        "them, while an incremental reply carries each changed line whole and uncompressed (its "
        "key and 8 bytes of lengths per line, {3} bytes of fixed fields and frame). gzip -9 of "
        "the whole new page is smaller than the relay's reply in {4} of {1}.\n",
        zstdSmaller, r.edits.size(), xdeltaSmaller, kFrameFixed + kIncrementalFixed, gzipSmaller);

    std::string exchanges;
    // Lists every result that has a 304 figure, with its whole link exchange and that exchange's
    // ratio to the 304 exchange.
    for (const auto& e : r.edits)
        if (e.notModified)
            exchanges +=
                fmt::format("{}{}: {} bytes, {} of the 304 exchange", exchanges.empty() ? "" : "; ",
                            e.page, e.exchange, ratio(e.exchange, *e.notModified));
    out << fmt::format(
        "- Unchanged page, counting everything the relay puts on the link for the request "
        "(both handshake messages, the request delta's frame and the reply): {}. The 49-byte "
        "target counts the reply alone.\n",
        exchanges);
    out << fmt::format(
        "- Load averages (1, 5, 15 min) at the start of the run: {}; at the end: "
        "{}. Latency figures move with the machine's load; byte counts do not.\n\n",
        r.loadBefore, r.loadAfter);
}

void writeCorrectness(std::ostream& out, const SystemReport& r) {
    size_t matched = 0;
    std::string wrong;
    // Lists every result whose body did not match as " page / edit;" after "Wrong:".
    for (const auto& e : r.edits) {
        if (e.bodyMatched)
            ++matched;
        else
            wrong += fmt::format(" {} / {};", e.page, e.edit);
    }
    out << fmt::format(
        "Correctness: the relay handed the client exactly the edited page in {} "
        "of {} cases.{}\n\n",
        matched, r.edits.size(), wrong.empty() ? "" : " Wrong:" + wrong);
}

bool writeBytesData(const SystemReport& r, const std::string& path) {
    // Results for one page have to be next to each other in r.edits: each change of page starts a
    // new block after two blank lines, which gnuplot counts as a new index. A page that shows up
    // again later gets a second block.
    std::ofstream out(path);
    // One block per page size (gnuplot's "index"), one row per edit.
    std::string page;
    for (const auto& e : r.edits) {
        if (e.page != page) {
            if (!page.empty()) out << "\n\n";
            page = e.page;
            out << "# " << page << "\n# edit relay gzip brotli zstd xdelta3 body\n";
        }
        // Edit names are quoted because they contain spaces.
        out << fmt::format("\"{}\" {} {} {} {} {} {}\n", e.edit, e.reply, e.gzip, e.brotli,
                           e.zstdPatch, e.xdelta, e.newBytes);
    }
    // The stream's state after all writes, so a file that could not be opened also gives false.
    return static_cast<bool>(out);
}

bool writeLatencyData(const SystemReport& r, const std::string& path) {
    std::ofstream out(path);
    // Times in milliseconds, in the column order given by this header.
    out << "# page relay_median relay_p95 direct_median direct_p95 (ms)\n";
    for (const auto& l : r.latency)
        out << fmt::format("\"{}\" {} {} {} {}\n", l.page, millis(l.relay.median),
                           millis(l.relay.p95), millis(l.direct.median), millis(l.direct.p95));
    return static_cast<bool>(out);
}

}  // namespace

bool writeSystemReport(const SystemReport& r, const std::string& dir) {
    std::ofstream out(dir + "/system.md");
    writeTargets(out, r);
    writeNotes(out, r);
    writeBytesTable(out, r);
    writeRatioTable(out, r);
    writeCorrectness(out, r);
    writeLatencyTable(out, r);
    out << fmt::format("The system benchmark took {:.0f} s.\n", r.seconds);
    // Returns true only when all three files were written. If system.md fails, the && stops there
    // and the two data files are not written.
    return static_cast<bool>(out) && writeBytesData(r, dir + "/bytes.dat") &&
           writeLatencyData(r, dir + "/latency.dat");
}

}  // namespace kvon::bench
