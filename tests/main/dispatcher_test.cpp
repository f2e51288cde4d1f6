/*
 * Tests the command dispatcher through its public calls: the command table's names, modes and
 * operations, exact name lookup, the argument checks and the text of their errors, the
 * optional-string getter, and when each kind of command answers. Commands of main mode answer
 * inside `dispatch` itself, while task commands answer later through the responder. The `call`
 * helper covers both cases by blocking on a `Reply` until its responder fires. `arg_error` skips
 * dispatch and runs only the argument check for a command's spec.
 */
#include "main/dispatcher.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include "test_support/temp_dir.h"

using voxtrel::Json;
namespace support = voxtrel::support;
using namespace voxtrel::dispatch;

namespace {

// Waits for the one answer of a dispatched call.
struct Reply {
    // The responder may run on a thread other than the one blocked in `wait`, so `answer` is only
    // read or written under this lock.
    std::mutex m;
    std::condition_variable cv;
    std::optional<Answer> answer;

    // The closure captures `this`, so the `Reply` must outlive every call of it; in `call` the
    // `Reply` is a local that lives until `wait` returns.
    Responder responder() {
        return [this](Answer a) {
            std::lock_guard<std::mutex> l(m);
            answer.emplace(std::move(a));
            cv.notify_all();
        };
    }
    // Waits at most ten seconds; on timeout the expectation fails and an error answer "no answer"
    // is returned, so a lost reply fails the test instead of hanging it.
    Answer wait() {
        std::unique_lock<std::mutex> l(m);
        EXPECT_TRUE(cv.wait_for(l, std::chrono::seconds(10), [&] { return answer.has_value(); }));
        return answer.value_or(Answer(support::err("no answer")));
    }
};

// Works for main and task commands alike because it always waits on the responder; the expectation
// checks that the name was found and dispatched.
Answer call(std::string_view name, Json args) {
    Reply reply;
    EXPECT_TRUE(voxtrel::dispatch::dispatch(name, std::move(args), nullptr, reply.responder()));
    return reply.wait();
}

// Checks the arguments against the command's spec without running it, giving "" when they are
// accepted and the error text otherwise.
std::string arg_error(std::string_view name, Json args) {
    const CommandSpec* spec = find_command(name);
    EXPECT_NE(spec, nullptr) << name;
    auto status = check_arguments(*spec, args);
    return status.ok() ? "" : status.error();
}

TEST(Dispatcher, TableHasEveryCommandOnceWithItsRunMode) {
    // Any command not listed here must have main mode; only these are blocking or task commands.
    const std::map<std::string_view, RunMode> not_main = {
        {"request_mic_permission", RunMode::blocking},
        {"apple_speech_request_permission", RunMode::blocking},
        {"test_microphone_capture", RunMode::task},
        {"start_dictation", RunMode::task},
        {"stop_dictation", RunMode::task},
        {"inject_text", RunMode::task},
        {"paste_last_transcription", RunMode::task},
        {"select_model", RunMode::task},
        {"delete_model", RunMode::task},
        {"select_formatting_model", RunMode::task},
        {"download_model", RunMode::task},
        {"download_formatting_model", RunMode::task},
        {"cancel_model_download", RunMode::task},
    };
    std::set<std::string_view> names;
    for (const auto& spec : command_table()) {
        // `insert` reports false for a name already seen, which flags a duplicate entry in the
        // table.
        EXPECT_TRUE(names.insert(spec.name).second) << spec.name;
        auto it = not_main.find(spec.name);
        EXPECT_EQ(spec.mode, it == not_main.end() ? RunMode::main : it->second) << spec.name;
        EXPECT_NE(spec.operation, nullptr);
    }
    // With every name unique, the table holds exactly 56 commands.
    EXPECT_EQ(names.size(), 56u);
}

TEST(Dispatcher, NamesMatchExactly) {
    // A different case, a trailing space, a prefix and the empty name must all miss: `dispatch`
    // returns false and the responder is never called.
    for (std::string_view name : {"Frontend_log", "frontend_log ", "frontend", "FRONTEND_LOG", ""}) {
        bool responded = false;
        EXPECT_FALSE(voxtrel::dispatch::dispatch(name, Json::object(), nullptr, [&](Answer) { responded = true; }))
            << name;
        EXPECT_FALSE(responded);
    }
    // The name is kept verbatim, so its trailing space leaves two spaces before "not found".
    EXPECT_EQ(not_found_text("frontend_log "), "Command frontend_log  not found");
}

TEST(Dispatcher, ArgumentReadersAcceptAndRefuse) {
    struct Case {
        std::string_view command;
        Json args;
        std::string error;  // empty: accepted
    };
    // Each reader is tried with accepted values and then with a wrong type, null or a missing key;
    // keys that the command does not read, such as `extra`, are ignored.
    const Case cases[] = {
        // string
        {"frontend_log", {{"msg", "hi"}}, ""},
        {"frontend_log",
         {{"msg", 5}},
         "invalid args `msg` for command `frontend_log`: invalid type: integer `5`, expected a string"},
        {"frontend_log",
         {{"msg", nullptr}},
         "invalid args `msg` for command `frontend_log`: invalid type: null, expected a string"},
        {"frontend_log", Json::object(),
         "invalid args `msg` for command `frontend_log`: command frontend_log missing required key msg"},
        {"frontend_log", {{"msg", "x"}, {"extra", 1}}, ""},
        // boolean
        {"check_accessibility", {{"prompt", true}}, ""},
        {"check_accessibility",
         {{"prompt", "true"}},
         "invalid args `prompt` for command `check_accessibility`: invalid type: string \"true\", expected a boolean"},
        // number and count
        {"update_tray_info", {{"modelLabel", "Base"}, {"wpm", 37.5}, {"dictations", 2}, {"words", 10}}, ""},
        {"update_tray_info", {{"modelLabel", "Base"}, {"wpm", 40}, {"dictations", 0}, {"words", 0}}, ""},
        {"update_tray_info",
         {{"modelLabel", "Base"}, {"wpm", 37.5}, {"dictations", 2.5}, {"words", 10}},
         "invalid args `dictations` for command `update_tray_info`: invalid type: floating point `2.5`, expected u64"},
        {"update_tray_info",
         {{"modelLabel", "Base"}, {"wpm", 37.5}, {"dictations", -1}, {"words", 10}},
         "invalid args `dictations` for command `update_tray_info`: invalid value: integer `-1`, expected u64"},
        {"update_tray_info",
         {{"modelLabel", "Base"}, {"wpm", "fast"}, {"dictations", 1}, {"words", 1}},
         "invalid args `wpm` for command `update_tray_info`: invalid type: string \"fast\", expected f64"},
        // the first bad key in table order is the one reported
        {"update_tray_info",
         {{"wpm", "fast"}},
         "invalid args `modelLabel` for command `update_tray_info`: command update_tray_info missing required key "
         "modelLabel"},
        // string list
        {"set_stt_config",
         {{"engine", "apple"},
          {"language", "en"},
          {"keywords", Json::array()},
          {"formattingEnabled", false},
          {"formattingPrompt", ""}},
         ""},
        {"set_stt_config",
         {{"engine", "apple"},
          {"language", "en"},
          {"keywords", {"a", 1}},
          {"formattingEnabled", false},
          {"formattingPrompt", ""}},
         "invalid args `keywords` for command `set_stt_config`: invalid type: integer `1`, expected a string"},
        {"set_stt_config",
         {{"engine", "apple"},
          {"language", "en"},
          {"keywords", "a"},
          {"formattingEnabled", false},
          {"formattingPrompt", ""}},
         "invalid args `keywords` for command `set_stt_config`: invalid type: string \"a\", expected a sequence"},
        {"set_stt_config",
         {{"engine", "apple"}, {"language", "en"}, {"keywords", Json::array()}, {"formattingEnabled", false}},
         "invalid args `formattingPrompt` for command `set_stt_config`: command set_stt_config missing required key "
         "formattingPrompt"},
        // optional string: missing and null both mean "no value"
        {"set_selected_microphone", Json::object(), ""},
        {"set_selected_microphone", {{"name", nullptr}}, ""},
        {"set_selected_microphone", {{"name", "USB Mic"}}, ""},
        {"set_selected_microphone",
         {{"name", 3}},
         "invalid args `name` for command `set_selected_microphone`: invalid type: integer `3`, expected a string"},
        // count
        {"copy_recent_transcription", {{"index", 5}}, ""},
        {"copy_recent_transcription",
         {{"index", true}},
         "invalid args `index` for command `copy_recent_transcription`: invalid type: boolean `true`, expected u64"},
    };
    // On failure the message names the command and dumps its arguments.
    for (const auto& c : cases) EXPECT_EQ(arg_error(c.command, c.args), c.error) << c.command << " " << c.args.dump();
}

TEST(Dispatcher, OptionalStringGetterReadsMissingAndNullAsNoValue) {
    Json missing = Json::object(), null_name = {{"name", nullptr}}, named = {{"name", "USB Mic"}};
    EXPECT_EQ((Call{"x", missing, nullptr}).optional_string("name"), std::nullopt);
    EXPECT_EQ((Call{"x", null_name, nullptr}).optional_string("name"), std::nullopt);
    EXPECT_EQ((Call{"x", named, nullptr}).optional_string("name"), "USB Mic");
}

// A main command runs inside `dispatch`, so the answer has to be set before `dispatch` returns and
// no waiting is done.
TEST(Dispatcher, MainCommandAnswersBeforeReturning) {
    voxtrel::testing::LogCapture log;
    std::optional<Answer> answer;
    EXPECT_TRUE(voxtrel::dispatch::dispatch("frontend_log", {{"msg", "[PILL] shown"}}, nullptr,
                                            [&](Answer a) { answer.emplace(a); }));
    ASSERT_TRUE(answer.has_value());
    ASSERT_TRUE(answer->ok());
    EXPECT_TRUE(answer->value().is_null());
    EXPECT_TRUE(log.contains("] FRONTEND: [PILL] shown\n"));
}

// `dispatch` accepts a task command before its arguments are checked, and the argument error
// arrives later through the responder, which is why `call` is used here.
TEST(Dispatcher, ArgumentErrorsOfTaskCommandsComeFromTheTask) {
    Answer a = call("download_model", Json::object());
    ASSERT_FALSE(a.ok());
    EXPECT_EQ(a.error(),
              "invalid args `id` for command `download_model`: command download_model missing required key id");
}

}  // namespace
