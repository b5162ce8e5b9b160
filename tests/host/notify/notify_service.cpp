// A notification service for tests: it owns org.freedesktop.Notifications on
// the bus of DBUS_SESSION_BUS_ADDRESS and writes every call it gets to a log,
// one JSON object per line, e.g.
//   {"method":"Notify","app":"Quilldial","replaces":0,"icon":"quilldial","summary":"...",
//    "body":"...","actions":[],"hints":{"urgency":1,"desktop-entry":"quilldial"},"timeout":-1,"id":1}
//   {"method":"CloseNotification","id":1}
//
//   notify_service LOG READY [--markup] [--delay-ms N] [--delay-first-ms N]
// READY is created once the name is owned. --markup offers body-markup;
// --delay-ms answers Notify only after N ms, --delay-first-ms the first
// Notify only.
#include <gio/gio.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// GDBus checks each incoming call against this description before it reaches onCall: a method not
// named here or arguments of another type are answered with an error by the library. That is what
// lets onCall unpack its parameters with fixed format strings, so a change to a signature here
// needs the same change there.
const char kIntrospection[] =
    "<node><interface name='org.freedesktop.Notifications'>"
    "<method name='Notify'><arg type='s' direction='in'/><arg type='u' direction='in'/>"
    "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='s' direction='in'/>"
    "<arg type='as' direction='in'/><arg type='a{sv}' direction='in'/><arg type='i' direction='in'/>"
    "<arg type='u' direction='out'/></method>"
    "<method name='CloseNotification'><arg type='u' direction='in'/></method>"
    "<method name='GetCapabilities'><arg type='as' direction='out'/></method>"
    "<method name='GetServerInformation'><arg type='s' direction='out'/><arg type='s' direction='out'/>"
    "<arg type='s' direction='out'/><arg type='s' direction='out'/></method>"
    "</interface></node>";

std::FILE *logFile = nullptr;
const char *readyPath = nullptr;
bool markup = false;
unsigned delayMs = 0;
unsigned delayFirstMs = 0;
// Counts Notify calls, replacements included, so that onCall can tell the first one apart.
unsigned notifies = 0;
// The highest id given out so far. Ids start at 1, since a replaces of 0 means that nothing is
// replaced.
guint32 lastId = 0;

std::string json(const char *s)
{
    std::string out = "\"";
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(s); *p; ++p) {
        if (*p == '"' || *p == '\\') {
            out += '\\';
            out += static_cast<char>(*p);
        } else if (*p < 0x20) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04x", *p);
            out += esc;
        } else {
            out += static_cast<char>(*p);
        }
    }
    return out + "\"";
}

// Gives a hint's value as JSON: strings, bytes, booleans and 32-bit integers in their plain form,
// so an urgency byte of 1 is logged as 1. Other types become a string of GVariant text with type
// annotations, e.g. "int64 5". The caller keeps its reference to v.
std::string jsonValue(GVariant *v)
{
    if (g_variant_is_of_type(v, G_VARIANT_TYPE_STRING)) return json(g_variant_get_string(v, nullptr));
    if (g_variant_is_of_type(v, G_VARIANT_TYPE_BYTE)) return std::to_string(g_variant_get_byte(v));
    if (g_variant_is_of_type(v, G_VARIANT_TYPE_BOOLEAN)) return g_variant_get_boolean(v) ? "true" : "false";
    if (g_variant_is_of_type(v, G_VARIANT_TYPE_INT32)) return std::to_string(g_variant_get_int32(v));
    if (g_variant_is_of_type(v, G_VARIANT_TYPE_UINT32)) return std::to_string(g_variant_get_uint32(v));
    gchar *text = g_variant_print(v, TRUE);
    std::string out = json(text);
    g_free(text);
    return out;
}

// Flushes after each line, so that a test reading the log while the service runs finds whole
// lines.
void writeLine(const std::string &line)
{
    std::fprintf(logFile, "%s\n", line.c_str());
    std::fflush(logFile);
}

// Timer callback that sends the answer onCall put off. It owns the pair and frees it; the
// invocation is used up by the reply and must not be touched afterwards. G_SOURCE_REMOVE keeps the
// timer from firing again on the freed pair.
gboolean replyLater(gpointer data)
{
    auto *pair = static_cast<std::pair<GDBusMethodInvocation *, guint32> *>(data);
    g_dbus_method_invocation_return_value(pair->first, g_variant_new("(u)", pair->second));
    delete pair;
    return G_SOURCE_REMOVE;
}

// Logs the call first and answers second, so a client that has its reply can already find the
// line. Every path must answer the invocation exactly once, at once or through replyLater.
void onCall(GDBusConnection *, const gchar *, const gchar *, const gchar *, const gchar *method, GVariant *params,
            GDBusMethodInvocation *invocation, gpointer)
{
    std::string m = method;
    if (m == "Notify") {
        const gchar *app, *icon, *summary, *body;
        guint32 replaces;
        gint32 timeout;
        GVariant *actions, *hints;
        // The & strings point into params and are not freed; the @ containers come with references
        // of their own, released below once the line is built.
        g_variant_get(params, "(&su&s&s&s@as@a{sv}i)", &app, &replaces, &icon, &summary, &body, &actions, &hints,
                      &timeout);
        // A known id is kept, anything else gets a new one: with lastId 3, replacing 2 gives 2,
        // while replacing 0 or 9 gives 4. Closing a notification does not retire its id.
        guint32 id = replaces != 0 && replaces <= lastId ? replaces : ++lastId;
        std::string line = "{\"method\":\"Notify\",\"app\":" + json(app) + ",\"replaces\":" + std::to_string(replaces) +
                           ",\"icon\":" + json(icon) + ",\"summary\":" + json(summary) + ",\"body\":" + json(body) +
                           ",\"actions\":[";
        GVariantIter it;
        const gchar *s;
        bool first = true;
        g_variant_iter_init(&it, actions);
        while (g_variant_iter_next(&it, "&s", &s)) {
            line += (first ? "" : ",") + json(s);
            first = false;
        }
        line += "],\"hints\":{";
        first = true;
        GVariant *value;
        g_variant_iter_init(&it, hints);
        // The key is borrowed, but value is a new reference on each round. The v format unwraps
        // the variant, so jsonValue sees the inner type.
        while (g_variant_iter_next(&it, "{&sv}", &s, &value)) {
            line += (first ? "" : ",") + json(s) + ":" + jsonValue(value);
            first = false;
            g_variant_unref(value);
        }
        line += "},\"timeout\":" + std::to_string(timeout) + ",\"id\":" + std::to_string(id) + "}";
        g_variant_unref(actions);
        g_variant_unref(hints);
        writeLine(line);
        // With a first delay of 500 and a general one of 100, the calls wait 500, 100, 100 ms and
        // so on. Without a first delay, the first call waits like the others.
        unsigned delay = ++notifies == 1 && delayFirstMs ? delayFirstMs : delayMs;
        if (delay) {
            // Waiting on a timer leaves the main loop free to take further calls, so a later
            // Notify with a shorter delay can be answered before this one.
            g_timeout_add(delay, replyLater, new std::pair<GDBusMethodInvocation *, guint32>(invocation, id));
            return;
        }
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", id));
    } else if (m == "CloseNotification") {
        guint32 id;
        g_variant_get(params, "(u)", &id);
        writeLine("{\"method\":\"CloseNotification\",\"id\":" + std::to_string(id) + "}");
        g_dbus_method_invocation_return_value(invocation, nullptr);
    } else if (m == "GetCapabilities") {
        writeLine("{\"method\":\"GetCapabilities\"}");
        GVariantBuilder caps;
        g_variant_builder_init(&caps, G_VARIANT_TYPE("as"));
        g_variant_builder_add(&caps, "s", "body");
        if (markup) g_variant_builder_add(&caps, "s", "body-markup");
        // Building the reply consumes caps, so the builder needs no clearing.
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(as)", &caps));
    } else {
        // Of the methods declared in kIntrospection, GetServerInformation is the one left for this
        // branch.
        writeLine("{\"method\":" + json(method) + "}");
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(ssss)", "qdtest", "quilldial", "1", "1.2"));
    }
}

const GDBusInterfaceVTable kVTable = {onCall, nullptr, nullptr, {nullptr}};

// Runs once the bus is connected but before the name is requested, so the object is in place when
// the first caller finds the name. The registration holds its own reference to the interface
// description, which is why info can be released here.
void onBus(GDBusConnection *connection, const gchar *, gpointer)
{
    GDBusNodeInfo *info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    g_dbus_connection_register_object(connection, "/org/freedesktop/Notifications", info->interfaces[0], &kVTable,
                                      nullptr, nullptr, nullptr);
    g_dbus_node_info_unref(info);
}

void onName(GDBusConnection *, const gchar *, gpointer)
{
    std::FILE *f = std::fopen(readyPath, "w");
    if (f) std::fclose(f);
}

// Also called when the bus cannot be reached or the name already has an owner. Exiting with 1 ends
// the service instead of leaving it queued for the name.
void onLost(GDBusConnection *, const gchar *, gpointer)
{
    std::fprintf(stderr, "notify_service: the name is not ours\n");
    std::exit(1);
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: notify_service LOG READY [--markup] [--delay-ms N] [--delay-first-ms N]\n");
        return 2;
    }
    // Appending keeps the lines of an earlier run with the same log.
    logFile = std::fopen(argv[1], "a");
    readyPath = argv[2];
    for (int i = 3; i < argc; ++i) {
        if (std::strcmp(argv[i], "--markup") == 0)
            markup = true;
        else if (std::strcmp(argv[i], "--delay-ms") == 0 && i + 1 < argc)
            delayMs = std::atoi(argv[++i]);
        else if (std::strcmp(argv[i], "--delay-first-ms") == 0 && i + 1 < argc)
            delayFirstMs = std::atoi(argv[++i]);
    }
    if (!logFile) return 2;
    // The callbacks are delivered by the main loop below, so readyPath and the options must be set
    // by now.
    g_bus_own_name(G_BUS_TYPE_SESSION, "org.freedesktop.Notifications", G_BUS_NAME_OWNER_FLAGS_NONE, onBus, onName,
                   onLost, nullptr, nullptr);
    GMainLoop *loop = g_main_loop_new(nullptr, FALSE);
    g_main_loop_run(loop);
    return 0;
}
