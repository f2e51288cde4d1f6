// Built-in cleanup of a long dictation: 5,000 words with 100 vocabulary terms, about one word in
// fifty a spoken form of a term, with spoken punctuation and fillers mixed in.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "formatting_engine/formatting_engine.h"
#include "support/log.h"

namespace fe = voxtrel::formatting_engine;

namespace {

// One generated dictation: the text to clean, the vocabulary terms, a prompt that names them, and
// the number of spoken words the text holds.
struct Workload {
    std::string text;
    std::vector<std::string> keywords;
    std::string prompt;
    size_t words = 0;
};

// Builds `term_count` terms and a text of at least `word_count` words; both depend only on the
// arguments, so every run times the same input.
Workload make_workload(size_t word_count, size_t term_count) {
    static const char* kSyllables[] = {"zor", "vex", "kal", "mira", "tron", "quin", "dex", "lum",
                                       "bra", "nix", "sol", "tek",  "ori",  "pax",  "fen", "gul"};
    static const char* kWords[] = {"the",    "we",   "should", "ship",  "it",      "before",  "friday",
                                   "and",    "then", "check",  "tests", "because", "release", "needs",
                                   "review", "from", "team",   "a",     "new",     "build",   "is",
                                   "ready",  "for",  "people", "to",    "try",     "today"};
    static const char* kSpoken[] = {"comma", "period", "question mark", "new line", "um", "you know"};
    std::mt19937 rng(42);
    Workload w;
    std::vector<std::pair<std::string, std::string>> spoken_terms;  // spoken form, term
    for (size_t i = 0; i < term_count; ++i) {
        // The two syllables come from `i` and `i / 16 + i`, and the index is appended, so no two
        // terms repeat: i = 0 gives "Zorzor0" spoken as "zor zor 0", and i = 17 gives "Vexkal17"
        // spoken as "vex kal 17".
        std::string a = kSyllables[i % 16], b = kSyllables[(i / 16 + i) % 16];
        std::string term = a + b + std::to_string(i);
        // Upper-cases the first letter by shifting it, which relies on every syllable starting
        // with a lowercase ASCII letter.
        term[0] = static_cast<char>(term[0] - 'a' + 'A');
        w.keywords.push_back(term);
        spoken_terms.emplace_back(a + " " + b + " " + std::to_string(i), term);
    }
    w.prompt =
        "Custom vocabulary terms must be used as canonical spelling and casing whenever the transcript "
        "refers to them: ";
    // Joins the terms with ", ", writing no separator before the first term.
    for (size_t i = 0; i < w.keywords.size(); ++i) w.prompt += (i ? ", " : "") + w.keywords[i];
    w.prompt += "\n\nClean up dictation with punctuation and capitalization.";

    // A spoken term counts as three words, so the text can end up to two words past the target,
    // for example 4,999 + 3 = 5,002.
    while (w.words < word_count) {
        // Rolls 0–1 (2 %) pick a spoken term, rolls 2–7 (6 %) pick spoken punctuation or a filler,
        // and the rest pick plain words.
        unsigned roll = rng() % 100;
        if (roll < 2) {
            w.text += spoken_terms[rng() % spoken_terms.size()].first;
            w.words += 3;
        } else if (roll < 8) {
            w.text += kSpoken[rng() % 6];
            w.words += 1;
        } else {
            w.text += kWords[rng() % (sizeof(kWords) / sizeof(kWords[0]))];
            w.words += 1;
        }
        w.text += ' ';
    }
    return w;
}

void BM_FormatText(benchmark::State& state) {
    Workload w = make_workload(static_cast<size_t>(state.range(0)), static_cast<size_t>(state.range(1)));
    size_t out_size = 0;
    for (auto _ : state) {
        std::string out = fe::format_text(w.text, w.prompt, w.keywords, "en");
        // Only the last iteration's size is kept, and it feeds the counter below.
        out_size = out.size();
        benchmark::DoNotOptimize(out);
    }
    // Reports the generated count, which can be above range(0).
    state.counters["words"] = static_cast<double>(w.words);
    state.counters["input_bytes"] = static_cast<double>(w.text.size());
    state.counters["output_bytes"] = static_cast<double>(out_size);
}
BENCHMARK(BM_FormatText)->Args({5000, 100})->Unit(benchmark::kMillisecond);

// The casing pass alone, as the entry applies it with cleanup off.
void BM_VocabularyCasingOnly(benchmark::State& state) {
    Workload w = make_workload(static_cast<size_t>(state.range(0)), static_cast<size_t>(state.range(1)));
    for (auto _ : state) {
        std::string out = fe::format_text_if_enabled(w.text, false, w.prompt, w.keywords, "en");
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_VocabularyCasingOnly)->Args({5000, 100})->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    // One timing line per call would flood the terminal.
    int null_fd = ::open("/dev/null", O_WRONLY);
    voxtrel::support::set_log_fd(null_fd);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Moves the log off `null_fd` before that descriptor is closed.
    voxtrel::support::set_log_fd(-1);
    ::close(null_fd);
    return 0;
}
