// The GTK clipboard of the X11 CLIPBOARD selection.
//
// GTK objects belong to the GTK main thread: every call is run there (inline when the caller is
// that thread, otherwise handed over with g_main_context_invoke and waited for with a time-out).
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "platform/pasteboard/pasteboard.h"
#include "support/callback_guard.h"
#include "support/log.h"

namespace voxtrel::platform {
namespace {

using std::chrono::milliseconds;

constexpr milliseconds kSnapshotTimeout{5000};
constexpr milliseconds kCallTimeout{2000};

// Targets that describe or act on the selection instead of carrying its data. Asking for
// DELETE or INSERT_* would make the owner change its own contents.
bool is_meta_target(const std::string& name) {
    static const std::set<std::string> meta = {"TARGETS", "TIMESTAMP",        "MULTIPLE",       "SAVE_TARGETS",
                                               "DELETE",  "INSERT_SELECTION", "INSERT_PROPERTY"};
    return meta.count(name) > 0;
}

std::string atom_name(GdkAtom atom) {
    gchar* n = gdk_atom_name(atom);
    std::string s = n ? n : "";
    g_free(n);
    return s;
}

template <class T>
T on_gtk_main(std::function<T()> fn, milliseconds timeout, T fallback) {
    GMainContext* ctx = g_main_context_default();
    if (g_main_context_is_owner(ctx)) return fn();
    struct State {
        std::mutex m;
        std::condition_variable cv;
        std::optional<T> result;
        std::function<T()> fn;
        T fallback;
    };
    auto state = std::make_shared<State>();
    state->fn = std::move(fn);
    state->fallback = fallback;
    g_main_context_invoke_full(
        ctx, G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
            auto& s = *static_cast<std::shared_ptr<State>*>(p);
            // A failing call answers its fallback at once rather than leave the caller to time out.
            T r = support::guarded("pasteboard: clipboard call", s->fallback, [&] { return s->fn(); });
            {
                std::lock_guard<std::mutex> l(s->m);
                s->result = std::move(r);
            }
            s->cv.notify_all();
            return G_SOURCE_REMOVE;
        },
        new std::shared_ptr<State>(state), [](gpointer p) { delete static_cast<std::shared_ptr<State>*>(p); });
    std::unique_lock<std::mutex> l(state->m);
    if (!state->cv.wait_for(l, timeout, [&] { return state->result.has_value(); })) {
        support::log_line("pasteboard: the GTK main loop did not answer in time");
        return fallback;
    }
    return std::move(*state->result);
}

class GtkPasteboard : public Pasteboard {
public:
    ClipboardSnapshot snapshot() override {
        return on_gtk_main<ClipboardSnapshot>([this] { return snapshot_main(); }, kSnapshotTimeout, {});
    }

    uint64_t set_text(const std::string& text) override {
        return on_gtk_main<uint64_t>([this, text] { return set_text_main(text); }, kCallTimeout, 0);
    }

    bool still_holds(uint64_t token) override {
        return on_gtk_main<bool>([this, token] { return still_holds_main(token); }, kCallTimeout, false);
    }

    void write(const std::vector<SavedPasteboardItem>& items) override {
        on_gtk_main<bool>([this, items] { return write_main(items); }, kCallTimeout, false);
    }

    void clear() override {
        on_gtk_main<bool>([this] { return clear_main(); }, kCallTimeout, false);
    }

    void wait(milliseconds duration) override {
        if (!g_main_context_is_owner(g_main_context_default())) {
            std::this_thread::sleep_for(duration);
            return;
        }
        // The application we paste into asks us for the text while we wait: keep serving it.
        GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
        g_timeout_add_full(
            G_PRIORITY_HIGH, static_cast<guint>(duration.count()),
            [](gpointer p) -> gboolean {
                g_main_loop_quit(static_cast<GMainLoop*>(p));
                return G_SOURCE_REMOVE;
            },
            loop, nullptr);
        g_main_loop_run(loop);
        g_main_loop_unref(loop);
    }

private:
    // What we serve while we own the clipboard; freed by GTK's clear callback.
    struct Offer {
        GtkPasteboard* owner = nullptr;
        uint64_t generation = 0;
        bool is_text = false;
        std::string text;
        std::vector<ClipboardEntry> entries;
    };

    static GtkClipboard* clipboard() { return gtk_clipboard_get(GDK_SELECTION_CLIPBOARD); }

    static Display* xdisplay() {
        GdkDisplay* d = gdk_display_get_default();
        if (!d || !GDK_IS_X11_DISPLAY(d)) return nullptr;
        return gdk_x11_display_get_xdisplay(d);
    }

    static Window selection_owner() {
        Display* d = xdisplay();
        if (!d) return None;
        return XGetSelectionOwner(d, XInternAtom(d, "CLIPBOARD", False));
    }

    static void get_cb(GtkClipboard*, GtkSelectionData* sel, guint info, gpointer data) {
        auto* offer = static_cast<Offer*>(data);
        if (offer->is_text) {
            gtk_selection_data_set_text(sel, offer->text.data(), static_cast<gint>(offer->text.size()));
            return;
        }
        if (info >= offer->entries.size()) return;
        const ClipboardEntry& e = offer->entries[info];
        gtk_selection_data_set(sel, gdk_atom_intern(e.data_type.c_str(), FALSE), e.format,
                               reinterpret_cast<const guchar*>(e.bytes.data()), static_cast<gint>(e.bytes.size()));
    }

    static void clear_cb(GtkClipboard*, gpointer data) {
        auto* offer = static_cast<Offer*>(data);
        if (offer->owner->current_generation_ == offer->generation) offer->owner->current_generation_ = 0;
        delete offer;
    }

    // Takes the clipboard with `offer`; false (offer freed) when GTK could not.
    bool take(Offer* offer, const GtkTargetEntry* targets, guint n) {
        offer->owner = this;
        offer->generation = ++next_generation_;
        if (!gtk_clipboard_set_with_data(clipboard(), targets, n, get_cb, clear_cb, offer)) {
            delete offer;
            return false;
        }
        current_generation_ = offer->generation;
        owner_window_ = selection_owner();
        // On X11 what we serve ends with the process. Marked storable, it is handed to a
        // clipboard manager (one owning CLIPBOARD_MANAGER) when the application shuts down:
        // GtkApplication's shutdown stores every storable clipboard. Without a manager it is gone.
        gtk_clipboard_set_can_store(clipboard(), nullptr, 0);
        return true;
    }

    ClipboardSnapshot snapshot_main() {
        ClipboardSnapshot snap;
        if (selection_owner() == None) return snap;
        snap.item_count = 1;
        GdkAtom* targets = nullptr;
        gint n = 0;
        if (!gtk_clipboard_wait_for_targets(clipboard(), &targets, &n)) return snap;
        SavedPasteboardItem item;
        std::set<std::string> seen;
        for (gint i = 0; i < n; ++i) {
            std::string name = atom_name(targets[i]);
            if (name.empty() || is_meta_target(name) || !seen.insert(name).second) continue;
            GtkSelectionData* sd = gtk_clipboard_wait_for_contents(clipboard(), targets[i]);
            if (!sd) continue;
            gint len = gtk_selection_data_get_length(sd);
            const guchar* data = gtk_selection_data_get_data(sd);
            if (len >= 0 && (data || len == 0)) {
                ClipboardEntry e;
                e.type_name = name;
                e.bytes.assign(reinterpret_cast<const char*>(data), static_cast<size_t>(len));
                e.data_type = atom_name(gtk_selection_data_get_data_type(sd));
                if (e.data_type.empty()) e.data_type = name;
                e.format = gtk_selection_data_get_format(sd);
                if (e.format != 16 && e.format != 32) e.format = 8;
                item.pairs.push_back(std::move(e));
            }
            gtk_selection_data_free(sd);
        }
        g_free(targets);
        if (!item.pairs.empty()) snap.items.push_back(std::move(item));
        return snap;
    }

    uint64_t set_text_main(const std::string& text) {
        GtkTargetList* list = gtk_target_list_new(nullptr, 0);
        gtk_target_list_add_text_targets(list, 0);
        gint n = 0;
        GtkTargetEntry* table = gtk_target_table_new_from_list(list, &n);
        auto* offer = new Offer;
        offer->is_text = true;
        offer->text = text;
        bool ok = take(offer, table, static_cast<guint>(n));
        gtk_target_table_free(table, n);
        gtk_target_list_unref(list);
        return ok ? current_generation_ : 0;
    }

    bool still_holds_main(uint64_t token) {
        if (token == 0 || current_generation_ != token) return false;
        // Someone else may have taken the selection a moment ago, before GTK heard of it.
        return selection_owner() == owner_window_;
    }

    bool write_main(const std::vector<SavedPasteboardItem>& items) {
        auto* offer = new Offer;
        std::set<std::string> seen;
        for (const auto& item : items)
            for (const auto& e : item.pairs)
                if (seen.insert(e.type_name).second) offer->entries.push_back(e);
        std::vector<GtkTargetEntry> targets;
        for (size_t i = 0; i < offer->entries.size(); ++i)
            targets.push_back(
                GtkTargetEntry{const_cast<gchar*>(offer->entries[i].type_name.c_str()), 0, static_cast<guint>(i)});
        return take(offer, targets.data(), static_cast<guint>(targets.size()));
    }

    bool clear_main() {
        if (current_generation_ != 0) {
            gtk_clipboard_clear(clipboard());
            current_generation_ = 0;
        } else if (Display* d = xdisplay()) {
            XSetSelectionOwner(d, XInternAtom(d, "CLIPBOARD", False), None, CurrentTime);
            XFlush(d);
        }
        return true;
    }

    // Main-thread state.
    uint64_t next_generation_ = 0;
    uint64_t current_generation_ = 0;  // of the offer we currently serve; 0: we do not own it
    Window owner_window_ = None;
};

}  // namespace

std::shared_ptr<Pasteboard> make_gtk_pasteboard() { return std::make_shared<GtkPasteboard>(); }

}  // namespace voxtrel::platform
