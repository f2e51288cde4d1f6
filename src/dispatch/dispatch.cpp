/*
 * Checks a command's JSON arguments against its table row and runs its operation in the row's run
 * mode, turning every outcome into one Answer for the responder. run chooses the thread. Main mode
 * answers inline. Task mode moves the arguments into a spawned task. Blocking mode checks inside a
 * task, then hands the operation to a blocking job. check_arguments builds the error text the page
 * sees from describe_value and check_value. The Call getters rely on that check having passed, so
 * their reads match the row's types.
 */
#include "dispatch/dispatch.h"

#include <cmath>
#include <exception>
#include <memory>

#include "support/runtime.h"

namespace voxtrel::dispatch {
namespace {

using A = ArgType;
using M = RunMode;

// How a JSON value is named in a type error, in the wording the page has always received.
std::string describe_value(const Json& v) {
    // Integers and strings are shown through dump, so a string keeps its JSON quotes and escapes:
    // the string abc becomes string "abc" and 7 becomes integer `7`.
    switch (v.type()) {
        case Json::value_t::null:
            return "null";
        case Json::value_t::boolean:
            return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
            return "integer `" + v.dump() + "`";
        case Json::value_t::number_float:
            return "floating point `" + v.dump() + "`";
        case Json::value_t::string:
            return "string " + v.dump();
        case Json::value_t::array:
            return "sequence";
        case Json::value_t::object:
            return "map";
        default:
            return "value";
    }
}

std::string invalid_type(const Json& v, std::string_view expected) {
    return "invalid type: " + describe_value(v) + ", expected " + std::string(expected);
}

// The reader's detail for a present value of the wrong kind, or empty when it is acceptable.
std::string check_value(ArgType type, const Json& v) {
    // A missing key never reaches here. Optional kinds accept null as well as their own kind. For
    // a count, -3 is an integer of the wrong value and gets "invalid value: integer `-3`, expected
    // u64", while 2.5 gets "invalid type: floating point `2.5`, expected u64".
    switch (type) {
        case A::string:
            return v.is_string() ? "" : invalid_type(v, "a string");
        case A::optional_string:
            return v.is_null() || v.is_string() ? "" : invalid_type(v, "a string");
        case A::boolean:
            return v.is_boolean() ? "" : invalid_type(v, "a boolean");
        case A::optional_boolean:
            return v.is_null() || v.is_boolean() ? "" : invalid_type(v, "a boolean");
        case A::number:
            return v.is_number() ? "" : invalid_type(v, "f64");
        case A::count:
            if (v.is_number_unsigned()) return "";
            if (v.is_number_integer() && v.get<int64_t>() >= 0) return "";
            if (v.is_number_integer()) return "invalid value: " + describe_value(v) + ", expected u64";
            return invalid_type(v, "u64");
        case A::string_list:
            if (!v.is_array()) return invalid_type(v, "a sequence");
            // Only the first non-string item is reported, and it is described on its own rather
            // than as the list.
            for (const auto& item : v)
                if (!item.is_string()) return invalid_type(item, "a string");
            return "";
    }
    return "";
}

// The check comes before the Call is built, so a mismatched argument answers with the check's text
// and the operation is never called.
Answer run_checked(const CommandSpec& spec, const Json& args, platform::Shell* app) {
    if (auto checked = check_arguments(spec, args); !checked) return support::err(checked.error());
    Call call{spec.name, args, app};
    try {
        return spec.operation(call);
    } catch (const std::exception& e) {  // operations answer errors; this only keeps the loop alive
        return support::err(e.what());
    }
}

}  // namespace

// Walks the row's arguments in declaration order and stops at the first problem, so only one error
// is reported when several keys are wrong. Keys in args that the row does not list are ignored. A
// non-object args counts as having no keys, so only a row whose arguments are all optional accepts
// it.
support::Status check_arguments(const CommandSpec& spec, const Json& args) {
    for (const auto& arg : spec.args) {
        std::string key(arg.key);
        std::string detail;
        auto it = args.is_object() ? args.find(key) : args.end();
        if (it == args.end()) {
            // Only the two optional kinds may be absent; together with check_value, absent and
            // null are both accepted for them.
            if (arg.type == A::optional_string || arg.type == A::optional_boolean) continue;
            detail = "command " + std::string(spec.name) + " missing required key " + key;
        } else {
            detail = check_value(arg.type, *it);
        }
        if (!detail.empty())
            return support::err("invalid args `" + key + "` for command `" + std::string(spec.name) + "`: " + detail);
    }
    return {};
}

void run(const CommandSpec& row, Json args, platform::Shell* app, Responder respond) {
    // The deferred lambdas capture this pointer, not a copy of the row, which is why the row must
    // outlive the answer.
    const CommandSpec* spec = &row;
    switch (spec->mode) {
        case M::main:
            respond(run_checked(*spec, args, app));
            break;
        case M::task:
            // args is moved into the task, so the caller's value is not read after this.
            support::spawn_task(
                [spec, args = std::move(args), app, respond] { respond(run_checked(*spec, args, app)); },
                std::string(spec->name));
            break;
        case M::blocking:
            support::spawn_task(
                [spec, args = std::move(args), app, respond] {
                    // In blocking mode the check runs on the task thread, and a failed check
                    // answers without starting a blocking job.
                    if (auto checked = check_arguments(*spec, args); !checked) {
                        respond(support::err(checked.error()));
                        return;
                    }
                    // The job's own answer, or false when it could not complete.
                    auto answer = std::make_shared<Answer>(Json(false));
                    // The job captures args by reference. That holds because this task waits on
                    // job.get() before its lambda, which owns args, finishes. The answer is shared
                    // so that the task reads what the job wrote.
                    auto job = support::spawn_blocking([spec, &args, app, answer] {
                        Call call{spec->name, args, app};
                        *answer = spec->operation(call);
                    });
                    try {
                        job.get();
                    } catch (...) {
                        respond(Answer(Json(false)));
                        return;
                    }
                    respond(std::move(*answer));
                },
                std::string(spec->name));
            break;
    }
}

std::string not_found_text(std::string_view name) { return "Command " + std::string(name) + " not found"; }

// at throws on an absent key and get on a wrong kind; neither happens for keys and types the row
// declares once check_arguments has passed.
std::string Call::string(std::string_view key) const { return args.at(std::string(key)).get<std::string>(); }
bool Call::boolean(std::string_view key) const { return args.at(std::string(key)).get<bool>(); }
double Call::number(std::string_view key) const { return args.at(std::string(key)).get<double>(); }
uint64_t Call::count(std::string_view key) const { return args.at(std::string(key)).get<uint64_t>(); }
std::vector<std::string> Call::strings(std::string_view key) const {
    return args.at(std::string(key)).get<std::vector<std::string>>();
}
bool Call::optional_boolean(std::string_view key) const {
    auto it = args.find(std::string(key));
    // Any non-boolean value, null included, reads as false instead of failing.
    return it != args.end() && it->is_boolean() && it->get<bool>();
}
std::optional<std::string> Call::optional_string(std::string_view key) const {
    auto it = args.find(std::string(key));
    // A missing key and a null value both give nullopt; any other value must be a string, which
    // the check ensures for this kind.
    if (it == args.end() || it->is_null()) return std::nullopt;
    return it->get<std::string>();
}

}  // namespace voxtrel::dispatch
