// The shell's side of one page message with many keys, from the JavaScript value WebKit hands
// over to the answer's JSON text: the value's walk and JSON text, parsing, the real dispatcher
// running frontend_log, and the answer written back. 10,000 and 100,000 keys side by side in one
// run; linear cost gives a ratio near 10.
//   page_message_bench [REPETITIONS]   (no display needed)
#include <fcntl.h>
#include <jsc/jsc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "main/dispatcher.h"
#include "platform/shell/page_message.h"
#include "platform/shell/page_value.h"
#include "support/log.h"

using Clock = std::chrono::steady_clock;
using Ms = std::chrono::duration<double, std::milli>;

namespace {

using namespace voxtrel;

// What the page's bridge posts for frontend_log, with `keys` extra arguments.
JSCValue* wide_message(JSCContext* context, int keys) {
    std::string script = "(() => { const args = { msg: 'bench' }; for (let i = 0; i < " + std::to_string(keys) +
                         "; i++) args['key' + i] = i; return { kind: 'invoke', cmd: 'frontend_log', args }; })()";
    return jsc_context_evaluate(context, script.c_str(), -1);
}

// One round trip; false when any step refused the message.
bool round_trip(JSCValue* value, std::string& answer_text) {
    auto text = platform::page_value_json(value);
    if (!text) return false;
    auto message = platform::parse_page_message(*text);
    if (!message || message->kind != "invoke") return false;
    bool answered = false;
    bool known = dispatch::dispatch(message->cmd, std::move(message->args), nullptr, [&](dispatch::Answer answer) {
        answered = answer.ok();
        if (answered) answer_text = answer->dump(-1, ' ', false, Json::error_handler_t::replace);
    });
    return known && answered;
}

double once_ms(JSCValue* value, int keys) {
    std::string answer;
    auto start = Clock::now();
    bool ok = round_trip(value, answer);
    double took = Ms(Clock::now() - start).count();
    if (!ok || answer != "null") {
        std::fprintf(stderr, "page_message_bench: the %d-key message was not answered with null\n", keys);
        std::exit(1);
    }
    return took;
}

// nlohmann's own parser into the insertion-ordered object, as the shell parsed messages before.
double ordered_parse_ms(int keys) {
    std::string text = "{";
    for (int i = 0; i < keys; ++i) text += (i ? ",\"key" : "\"key") + std::to_string(i) + "\":" + std::to_string(i);
    text += "}";
    auto start = Clock::now();
    Json parsed = Json::parse(text);
    double took = Ms(Clock::now() - start).count();
    return parsed.size() == static_cast<size_t>(keys) ? took : -1;
}

}  // namespace

int main(int argc, char** argv) {
    int repetitions = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
    int quiet = open("/dev/null", O_WRONLY);
    support::set_log_fd(quiet);  // frontend_log writes one line per round trip

    JSCContext* context = jsc_context_new();
    JSCValue* warm_up = wide_message(context, 1000);  // the walking function's compilation, the allocator
    once_ms(warm_up, 1000);
    g_object_unref(warm_up);
    // Taken in turns, so that load from elsewhere on the machine weighs on both sizes alike.
    JSCValue* small_message = wide_message(context, 10000);
    JSCValue* large_message = wide_message(context, 100000);
    double small = 1e300, large = 1e300;
    for (int i = 0; i < repetitions; ++i) {
        small = std::min(small, once_ms(small_message, 10000));
        large = std::min(large, once_ms(large_message, 100000));
    }
    g_object_unref(small_message);
    g_object_unref(large_message);
    g_object_unref(context);
    double before_small = ordered_parse_ms(10000);
    double before_double = ordered_parse_ms(20000);
    support::set_log_fd(-1);
    close(quiet);

    std::printf("page message round trip (best of %d)\n", repetitions);
    std::printf("   10000 keys: %9.2f ms\n", small);
    std::printf("  100000 keys: %9.2f ms\n", large);
    std::printf("  ratio 100000/10000: %.2f (linear: 10, aim <= 12)\n", large / small);
    std::printf("for comparison, nlohmann's own parser (the old path), parse only:\n");
    std::printf("   10000 keys: %9.2f ms,  20000 keys: %9.2f ms (ratio %.2f; quadratic: 4)\n", before_small,
                before_double, before_double / before_small);
    return 0;
}
