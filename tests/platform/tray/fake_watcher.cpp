// tray_fake_watcher OUT_FILE: owns org.kde.StatusNotifierWatcher on the session bus and appends
// "owned" once it has the name, then "REGISTERED <bus name> <object path>" for every item.
#include <gio/gio.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

// This is the introspection data for the only interface registered. It declares three properties
// and a signal. on_call acts only on item registration, and on_property answers any name other
// than the two it checks with an empty string array.
const char* kIntrospection = R"(<node><interface name="org.kde.StatusNotifierWatcher">
 <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
 <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
 <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
 <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
 <property name="ProtocolVersion" type="i" access="read"/>
 <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
</interface></node>)";

// g_out is set from argv[1] before the bus name is requested.
const char* g_out = nullptr;
GDBusNodeInfo* g_info = nullptr;

// The file is opened, appended to and closed for every line, so a test polling it sees each line
// right away. If the file cannot be opened, the line is dropped without any report.
void note(const std::string& line) {
    FILE* f = std::fopen(g_out, "a");
    if (!f) return;
    std::fprintf(f, "%s\n", line.c_str());
    std::fclose(f);
}

void on_call(GDBusConnection* connection, const char* sender, const char*, const char*, const char* method,
             GVariant* params, GDBusMethodInvocation* invocation, gpointer) {
    if (std::strcmp(method, "RegisterStatusNotifierItem") == 0) {
        const char* arg = nullptr;
        g_variant_get(params, "(&s)", &arg);
        // An item names either its object path (then the sender is its bus) or its bus name.
        std::string bus = arg[0] == '/' ? sender : arg;
        std::string path = arg[0] == '/' ? arg : "/StatusNotifierItem";
        note("REGISTERED " + bus + " " + path);
        // The signal's argument is the bus name and the path joined with nothing between them.
        g_dbus_connection_emit_signal(connection, nullptr, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                                      "StatusNotifierItemRegistered", g_variant_new("(s)", (bus + path).c_str()),
                                      nullptr);
    }
    // Every method call gets an empty reply, including RegisterStatusNotifierHost.
    g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* on_property(GDBusConnection*, const char*, const char*, const char*, const char* name, GError**, gpointer) {
    if (std::strcmp(name, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
    if (std::strcmp(name, "ProtocolVersion") == 0) return g_variant_new_int32(0);
    return g_variant_new_strv(nullptr, 0);
}

// There is no set-property handler, so the declared properties can only be read.
const GDBusInterfaceVTable kVtable = {on_call, on_property, nullptr, {}};

}  // namespace

int main(int argc, char** argv) {
    // Without the output file argument, the program exits with status 2.
    if (argc < 2) return 2;
    g_out = argv[1];
    g_info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    // The object is registered in the bus-acquired callback. GIO calls that callback before
    // name-acquired, so the object is already exported when "owned" is written.
    g_bus_own_name(
        G_BUS_TYPE_SESSION, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
        [](GDBusConnection* c, const char*, gpointer) {
            g_dbus_connection_register_object(c, "/StatusNotifierWatcher", g_info->interfaces[0], &kVtable, nullptr,
                                              nullptr, nullptr);
        },
        [](GDBusConnection*, const char*, gpointer) { note("owned"); },
        [](GDBusConnection*, const char*, gpointer) { note("lost"); }, nullptr, nullptr);
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    // The program quits on its own after 60 seconds, even if no test kills it. Returning FALSE
    // removes the timeout source after it fires once.
    g_timeout_add_seconds(
        60,
        [](gpointer l) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(l));
            return FALSE;
        },
        loop);
    g_main_loop_run(loop);
    return 0;
}
