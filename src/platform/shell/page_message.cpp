#include "platform/shell/page_message.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>
#include <utility>
#include <vector>

namespace voxtrel::platform {
namespace {

// Objects up to this size find a key by a plain scan; larger ones get a hash index. The ordered
// map's own insert scans every key, which makes a large object quadratic to build.
constexpr size_t kScanLimit = 16;

// An object's entries as the vector they are kept in (the map's own operator[] takes keys).
using Entries = Json::object_t::Container;

// Where each key of a large object sits in its entries, by the key's hash (open addressing with
// linear probing). The keys stay in the entries; the table holds positions only, so building it
// costs no allocation per key.
class KeyIndex {
public:
    // The position of `name` in `entries`; when it has none yet, entries.size(), which the table
    // records as its position (the caller appends it there).
    size_t find_or_add(const Entries& entries, std::string_view name) {
        if ((entries.size() + 1) * 2 > slots_.size()) rebuild(entries);  // at most half full
        size_t mask = slots_.size() - 1;
        for (size_t i = std::hash<std::string_view>{}(name)&mask;; i = (i + 1) & mask) {
            size_t held = slots_[i];
            if (held == 0) {
                slots_[i] = static_cast<Slot>(entries.size() + 1);
                return entries.size();
            }
            if (entries[held - 1].first == name) return held - 1;
        }
    }

private:
    void rebuild(const Entries& entries) {
        size_t size = 64;
        while (size < (entries.size() + 1) * 4) size *= 2;  // a quarter full: room to grow before the next
        slots_.assign(size, 0);
        size_t mask = size - 1;
        for (size_t at = 0; at < entries.size(); ++at) {
            size_t i = std::hash<std::string_view>{}(entries[at].first) & mask;
            while (slots_[i] != 0) i = (i + 1) & mask;
            slots_[i] = static_cast<Slot>(at + 1);
        }
    }

    // Position + 1; 0 is a free slot. 32 bits keep the table small enough to stay in the cache: a
    // message within kMaxPageMessageChars has far fewer keys.
    using Slot = uint32_t;
    std::vector<Slot> slots_;
};

// nlohmann's SAX interface, building the value the way its DOM parser does, but bounded in depth
// and appending keys to the ordered map's vector directly.
class BoundedBuilder {
public:
    BoundedBuilder(Json& root, int max_depth) : root_(root), max_depth_(max_depth) {}

    bool null() { return put(Json(nullptr)); }
    bool boolean(bool v) { return put(Json(v)); }
    bool number_integer(Json::number_integer_t v) { return put(Json(v)); }
    bool number_unsigned(Json::number_unsigned_t v) { return put(Json(v)); }
    bool number_float(Json::number_float_t v, const Json::string_t&) { return put(Json(v)); }
    bool string(Json::string_t& v) { return put(Json(std::move(v))); }
    bool binary(Json::binary_t& v) { return put(Json::binary(std::move(v))); }

    bool start_object(std::size_t) { return open(Json::object()); }
    bool start_array(std::size_t) { return open(Json::array()); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    bool key(Json::string_t& name) {
        Open& top = open_.back();
        Entries& entries = top.value->get_ref<Json::object_t&>();
        bool indexed = entries.size() >= kScanLimit && entries.size() < UINT32_MAX;
        size_t at = indexed ? top.index.find_or_add(entries, name) : scan(entries, name);
        if (at == entries.size()) entries.emplace_back(std::move(name), Json());
        slot_ = &entries[at].second;
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

    bool too_deep() const { return too_deep_; }

private:
    struct Open {
        Json* value;
        KeyIndex index;  // objects only, from kScanLimit keys on
    };

    static size_t scan(const Entries& entries, const std::string& name) {
        for (size_t i = 0; i < entries.size(); ++i)
            if (entries[i].first == name) return i;
        return entries.size();
    }

    // Where the next value goes: the root, the open array's end, or the slot of the last key.
    Json* put_value(Json&& value) {
        if (open_.empty()) {
            root_ = std::move(value);
            return &root_;
        }
        Json* top = open_.back().value;
        if (top->is_array()) {
            auto& array = top->get_ref<Json::array_t&>();
            array.push_back(std::move(value));
            return &array.back();
        }
        *slot_ = std::move(value);
        return slot_;
    }

    bool put(Json&& value) {
        put_value(std::move(value));
        return true;
    }

    bool open(Json&& container) {
        if (static_cast<int>(open_.size()) >= max_depth_) {
            too_deep_ = true;
            return false;  // stops the parser at once: nothing deeper is read
        }
        // Only the innermost container grows, so pointers to the open ones stay valid.
        open_.push_back({put_value(std::move(container)), {}});
        return true;
    }

    bool close() {
        open_.pop_back();
        return true;
    }

    Json& root_;
    int max_depth_;
    std::vector<Open> open_;
    Json* slot_ = nullptr;
    bool too_deep_ = false;
};

// A present field of another type makes the message malformed; a missing one leaves `out` as is.
bool read_text(const Json& message, const char* key, std::string& out) {
    auto it = message.find(key);
    if (it == message.end()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
}

}  // namespace

support::Result<Json> parse_bounded_json(std::string_view text, int max_depth) {
    Json value;
    BoundedBuilder builder(value, max_depth);
    bool ok = Json::sax_parse(text, &builder, Json::input_format_t::json, true, false);
    if (builder.too_deep()) return support::err("Message nested deeper than " + std::to_string(max_depth) + " levels");
    if (!ok) return support::err(kMalformedMessage);
    return value;
}

support::Result<PageMessage> parse_page_message(std::string_view text) {
    auto parsed = parse_bounded_json(text, kMaxPageMessageDepth);
    if (!parsed) return support::err(parsed.error());
    PageMessage m;
    m.fields = std::move(*parsed);
    if (!m.fields.is_object() || !m.fields.contains("kind") || !read_text(m.fields, "kind", m.kind))
        return support::err(kMalformedMessage);
    if (m.kind == "invoke") {
        if (!read_text(m.fields, "cmd", m.cmd)) return support::err(kMalformedMessage);
        auto args = m.fields.find("args");
        m.args = args != m.fields.end() && args->is_object() ? std::move(*args) : Json::object();
    } else if (m.kind == "app" || m.kind == "test" || m.kind == "window") {
        if (!read_text(m.fields, "op", m.op)) return support::err(kMalformedMessage);
    }
    return m;
}

bool test_fields_well_formed(const Json& message) {
    auto all = [&](std::initializer_list<const char*> keys, bool (Json::*is_type)() const noexcept) {
        for (const char* key : keys) {
            auto it = message.find(key);
            if (it != message.end() && !((*it).*is_type)()) return false;
        }
        return true;
    };
    return all({"label", "event", "url", "title"}, &Json::is_string) &&
           all({"width", "height", "x", "y"}, &Json::is_number) &&
           all({"decorated", "transparent", "always_on_top", "skip_taskbar", "focusable", "click_through"},
               &Json::is_boolean);
}

}  // namespace voxtrel::platform
