// JSON inputs for the tests of the record readers: a text parsed on the spot, a reader's error
// for a text, and broken copies of a text for feeding hostile broker input to the readers.
#pragma once

#include "util/json.hpp"

#include <cstddef>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace brisklot::testing_support {

inline Json json(std::string_view text) {
    auto parsed = parse_json(text);
    EXPECT_TRUE(parsed.ok()) << text << ": " << parsed.error();
    return parsed.ok() ? std::move(parsed).value() : Json();
}

// A reader's error for one object, or "" when it reads.
template <class Read>
std::string error_of(Read read, std::string_view text) {
    auto result = read(json(text));
    return result.ok() ? std::string() : result.error();
}

// Copies of `seed` with one to four characters replaced, inserted or dropped each; the same
// copies on every run.
inline std::vector<std::string> mutated_texts(const std::string& seed, int count) {
    const char alphabet[] = "{}[]\",:0123456789.eE+-truefalsnl\\u\xFF\xC3 ";
    std::mt19937 random(12345);
    std::vector<std::string> texts;
    texts.reserve(static_cast<std::size_t>(count));
    for (int round = 0; round < count; ++round) {
        std::string text = seed;
        const int edits = 1 + static_cast<int>(random() % 4);
        for (int e = 0; e < edits; ++e) {
            const std::size_t at = random() % text.size();
            const char c = alphabet[random() % (sizeof alphabet - 1)];
            switch (random() % 3) {
            case 0:
                text[at] = c;
                break;
            case 1:
                text.insert(text.begin() + static_cast<std::ptrdiff_t>(at), c);
                break;
            default:
                text.erase(at, 1);
            }
        }
        texts.push_back(std::move(text));
    }
    return texts;
}

} // namespace brisklot::testing_support
