// Broken copies of a JSON text for the tests that feed hostile broker input to the readers: each
// copy has one to four characters replaced, inserted or dropped, the same copies on every run.
#pragma once

#include <cstddef>
#include <random>
#include <string>
#include <vector>

namespace brisklot::testing_support {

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
