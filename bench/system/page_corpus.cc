/*
 * Builds repeatable catalogue pages and the edits applied to them. Everything in a page comes from
 * one mt19937 seeded by the caller: first a 400-word vocabulary, then rows added one at a time
 * until the next row plus the closing tail would pass the requested size. Each edit is a plain
 * function in a static table. Edits that change rows split the page into lines, find rows by their
 * opening tag, reprice a spread of them and join the lines again. Splitting and joining leave a
 * page that ends in a line feed unchanged.
 */
#include "page_corpus.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <random>

namespace kvon::bench {

namespace {

// Each header line ends in a line feed, and none begins with kRowStart, so changeLines never picks
// them as rows.
constexpr const char* kHead =
    "<!DOCTYPE html>\n"
    "<html lang=\"en\">\n"
    "<head>\n"
    "<meta charset=\"utf-8\">\n"
    "<title>Catalogue</title>\n"
    "<link rel=\"stylesheet\" href=\"/static/site.css\">\n"
    "</head>\n"
    "<body>\n"
    "<ul class=\"catalogue\">\n";
constexpr const char* kTail = "</ul>\n</body>\n</html>\n";
constexpr const char* kRowStart = "<li class=\"row\"";
constexpr const char* kPriceOpen = "<span class=\"price\">";

// A fixed vocabulary, so that the pages compress about as well as real text.
std::vector<std::string> vocabulary(std::mt19937& random) {
    // Words of 3 to 9 letters, drawn from the page's own generator, so the seed decides the
    // vocabulary as well as the rows.
    std::uniform_int_distribution<int> length(3, 9);
    std::uniform_int_distribution<int> letter('a', 'z');
    std::vector<std::string> words(400);
    for (auto& word : words) {
        word.resize(static_cast<size_t>(length(random)));
        for (char& c : word) c = static_cast<char>(letter(random));
    }
    return words;
}

// Cents to a price with two decimals: 12345 gives "123.45" and 105 gives "1.05".
std::string price(uint32_t value) {
    return fmt::format("{}.{:02}", value / 100, value % 100);
}

// One row per call, which makePage follows with a line feed: 8 to 16 vocabulary words of text, an
// id of r followed by n, and an item number in 10000..99999. The price span starts with
// kPriceOpen, where reprice looks for it.
std::string row(size_t n, std::mt19937& random, const std::vector<std::string>& words) {
    std::uniform_int_distribution<size_t> pick(0, words.size() - 1);
    std::uniform_int_distribution<int> wordCount(8, 16);
    std::uniform_int_distribution<uint32_t> cents(100, 99999);
    std::string text;
    for (int i = wordCount(random); i > 0; --i)
        text += (text.empty() ? "" : " ") + words[pick(random)];
    const std::string& title = words[pick(random)];
    return fmt::format("{} id=\"r{}\"><a href=\"/item/{}\">{}</a> {}{}</span> <p>{}</p></li>",
                       kRowStart, n, 10000 + random() % 90000, title, kPriceOpen,
                       price(cents(random)), text);
}

// Splits on line feeds. A trailing line feed adds no empty last entry: "a\nb\n" and "a\nb" both
// give {"a", "b"}. Empty lines in between are kept as "".
std::vector<std::string> splitLines(const std::string& page) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < page.size()) {
        const size_t end = page.find('\n', start);
        if (end == std::string::npos) {
            lines.push_back(page.substr(start));
            break;
        }
        lines.push_back(page.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// Adds a line feed after every line, the last one too, so joining the output of splitLines gives
// back a page that ended in a line feed.
std::string joinLines(const std::vector<std::string>& lines) {
    std::string page;
    for (const auto& line : lines) page += line + "\n";
    return page;
}

// A new price for the row, different from the old one.
void reprice(std::string& line, size_t salt) {
    // A line without a price span is left as it is.
    const size_t open = line.find(kPriceOpen);
    if (open == std::string::npos) return;
    const size_t from = open + std::char_traits<char>::length(kPriceOpen);
    const size_t to = line.find("</span>", from);
    const std::string old = line.substr(from, to - from);
    // salt is the line's index, so the price depends on the row's position. For salt 10: 79190 %
    // 99900 = 79190, plus 100 gives 79290, or "792.90". Results always fall in 100..99999 cents.
    std::string fresh = price(static_cast<uint32_t>(100 + (salt * 7919) % 99900));
    // The second candidate is always one cent away from the first, so when the first equals the
    // old price, the second is different.
    if (fresh == old) fresh = price(static_cast<uint32_t>(100 + (salt * 7919 + 1) % 99900));
    line.replace(from, to - from, fresh);
}

// Reprices max(1, round(fraction * lines)) rows, spread evenly over the page.
std::string changeLines(const std::string& page, double fraction) {
    // The count is taken from all lines, head and tail included, not from rows only. It is then
    // clamped to at least 1 and at most the number of rows.
    std::vector<std::string> lines = splitLines(page);
    std::vector<size_t> rows;
    for (size_t i = 0; i < lines.size(); ++i)
        if (lines[i].starts_with(kRowStart)) rows.push_back(i);
    if (rows.empty()) return page;
    // A fraction of 0 rounds to 0 and is clamped to 1; this is how oneLineChanged gets exactly one
    // row.
    size_t count = static_cast<size_t>(std::llround(fraction * static_cast<double>(lines.size())));
    count = std::clamp<size_t>(count, 1, rows.size());
    for (size_t k = 0; k < count; ++k) {
        // Takes the middle of each of count equal stretches of rows. With 100 rows and count 4
        // that gives rows 12, 37, 62 and 87. The steps are at least one row apart, so no row is
        // picked twice.
        const size_t row = rows[(2 * k + 1) * rows.size() / (2 * count)];
        reprice(lines[row], row);
    }
    return joinLines(lines);
}

std::string unchanged(const std::string& page) {
    return page;
}
std::string oneLineChanged(const std::string& page) {
    return changeLines(page, 0);
}
std::string onePercentChanged(const std::string& page) {
    return changeLines(page, 0.01);
}
std::string tenPercentChanged(const std::string& page) {
    return changeLines(page, 0.10);
}
// Every line after the inserted one moves down one place.
std::string lineInsertedAtTop(const std::string& page) {
    return "<!-- rendered by edge-7 at 2024-05-01T12:00:00Z -->\n" + page;
}
// The added line comes after the closing tail.
std::string lineAppended(const std::string& page) {
    return page + "<!-- cache-status: miss, edge-7 -->\n";
}

}  // namespace

// The result is at most bytes long unless kHead and kTail alone are longer, and then it has no
// rows. Row ids start at 1.
std::string makePage(size_t bytes, uint32_t seed) {
    std::mt19937 random(seed);
    const std::vector<std::string> words = vocabulary(random);
    std::string page = kHead;
    const size_t tail = std::char_traits<char>::length(kTail);
    for (size_t n = 1;; ++n) {
        std::string next = row(n, random, words) + "\n";
        if (page.size() + next.size() + tail > bytes) break;
        page += next;
    }
    return page + kTail;
}

// Built on the first call. The names are what a report matches on, so they must not change without
// the report changing too.
const std::vector<Edit>& pageEdits() {
    static const std::vector<Edit> edits = {
        {"unchanged", "unchanged", unchanged},
        {"one line changed", "one-line", oneLineChanged},
        {"1% of lines changed", "one-percent", onePercentChanged},
        {"10% of lines changed", "ten-percent", tenPercentChanged},
        {"one line inserted at the top", "insert-top", lineInsertedAtTop},
        {"one line appended", "append", lineAppended},
    };
    return edits;
}

}  // namespace kvon::bench
