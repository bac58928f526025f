// Pages and edits for the system benchmark: HTML-like catalogue pages of a
// given size, one row per line, and the edits a served page goes through
// between two requests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kvon::bench {

// A page of about `bytes` bytes (within one row), ending in a line feed.
// The same seed gives the same page.
std::string makePage(size_t bytes, uint32_t seed);

struct Edit {
    std::string name;  // for the report
    std::string slug;  // for file names
    std::string (*apply)(const std::string& page);
};

// unchanged; one line changed; 1% and 10% of the lines changed; one line
// inserted at the top; one line appended. A changed line keeps its place
// and gets a new price, as a catalogue row does when it is repriced.
const std::vector<Edit>& pageEdits();

}  // namespace kvon::bench
