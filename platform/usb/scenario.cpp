// Scenario files: the simulated bus, the phone's behaviour, planned faults
// and timeouts, as JSON. Every bad field is reported with its JSON path.
#include "qd/sim.h"

#include "qd/calls.h"
#include "qd/io_status.h"
#include "usb/IOUSBServices.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

namespace qd::usb {
namespace {

using nlohmann::json;

// Turns scenario JSON into a SimBackend. parseScenario checks the nesting, parses the text and
// walks down through device, configuration, interface, altSetting and endpoint, while phone, stall
// and fault read the remaining parts. The path of the current field travels down with its value,
// so an error can name the exact place. Readers reject bad input by throwing Bad, which
// parseScenario turns into an error string and a null result. loadScenarioFromString then plans
// the faults and sets the timeouts, but only once the whole text has been accepted.
struct Bad {
    std::string message;
};

// Does not return, so readers may use a value right after its check. An empty path stands for the
// top level and is shown as "scenario".
[[noreturn]] void fail(const std::string &path, const std::string &what)
{
    throw Bad{(path.empty() ? std::string("scenario") : path) + ": " + what};
}

// The two overloads build paths step by step: at("", "devices") gives "devices", the index 0 makes
// it "devices[0]", and the key "vendor" makes it "devices[0].vendor".
std::string at(const std::string &path, const std::string &key) { return path.empty() ? key : path + "." + key; }
std::string at(const std::string &path, std::size_t index) { return path + "[" + std::to_string(index) + "]"; }

// Readers call this first because it also proves that the value is an object, which their later
// contains and [] lookups rely on. A misspelt key is refused here instead of quietly leaving a
// default in place.
void onlyKeys(const json &j, const std::string &path, std::initializer_list<const char *> keys)
{
    if (!j.is_object()) fail(path, "expected an object");
    for (auto it = j.begin(); it != j.end(); ++it) {
        bool known = false;
        for (const char *k : keys) known = known || it.key() == k;
        if (!known) fail(at(path, it.key()), "unknown field");
    }
}

// An integer, given as a JSON number or as a string in decimal or 0x hexadecimal.
unsigned long long integer(const json &j, const std::string &path, unsigned long long max)
{
    const std::string range = "expected an integer from 0 to " + std::to_string(max);
    unsigned long long v = 0;
    // The JSON parser stores non-negative integers as unsigned and negative ones as signed, so
    // both kinds need a branch. A number with a fraction or exponent is neither, and ends in the
    // last else.
    if (j.is_number_unsigned()) {
        v = j.get<unsigned long long>();
    } else if (j.is_number_integer()) {
        // Tested before the cast, which would turn -1 into a huge positive value.
        if (j.get<long long>() < 0) fail(path, range);
        v = static_cast<unsigned long long>(j.get<long long>());
    } else if (j.is_string()) {
        const std::string &s = j.get_ref<const std::string &>();
        // strtoull would accept a sign or leading space, and would negate "-1" into a very large
        // value, so these are refused first. The empty string has to be caught here too, since
        // strtoull would give 0 for it with nothing left over.
        if (s.empty() || s[0] == '-' || s[0] == '+' || s[0] == ' ') fail(path, range);
        // strtoull sets errno on overflow but does not clear it on success, so an old error would
        // otherwise reject a good number.
        errno = 0;
        char *end = nullptr;
        // Base 0 lets the prefix choose the base: "0x42" gives 66 and "42" gives 42.
        v = std::strtoull(s.c_str(), &end, 0);
        // end must reach the terminator: "12ab" stops at the 'a' and is refused, although 12 was
        // read.
        if (errno || *end != '\0') fail(path, range);
    } else {
        fail(path, range);
    }
    if (v > max) fail(path, range);
    return v;
}

// Reads an optional number. A missing key leaves *out as it was, so the caller's default stands.
// max must fit in T, because the cast would silently cut off higher bits; that is why one-byte
// fields pass 0xFF.
template <typename T>
void maybe(const json &j, const char *key, const std::string &path, unsigned long long max, T *out)
{
    if (j.contains(key)) *out = static_cast<T>(integer(j[key], at(path, key), max));
}

bool boolean(const json &j, const std::string &path)
{
    if (!j.is_boolean()) fail(path, "expected true or false");
    return j.get<bool>();
}

std::string text(const json &j, const std::string &path)
{
    if (!j.is_string()) fail(path, "expected a string");
    return j.get<std::string>();
}

// A status code: a number, a 0x string, or one of the names of usb/IOUSBServices.h.
Status status(const json &j, const std::string &path)
{
    if (j.is_string())
        if (const StatusInfo *named = findStatus(std::string_view(j.get_ref<const std::string &>())))
            return named->code;
    if (j.is_string() || j.is_number()) {
        try {
            return static_cast<Status>(integer(j, path, 0xFFFFFFFFull));
        } catch (const Bad &) {
        }
    }
    fail(path, "expected a status code (a 32-bit number, \"0x...\" or a name such as \"kIOReturnNotPermitted\")");
}

// Names must match exactly, in lower case. Numbers are accepted only as JSON numbers: the string
// "2" matches no name and is refused, unlike in the fields read through integer.
std::uint8_t transferType(const json &j, const std::string &path)
{
    if (j.is_string()) {
        const std::string &s = j.get_ref<const std::string &>();
        if (s == "control") return kUSBControl;
        if (s == "isochronous") return kUSBIsoc;
        if (s == "bulk") return kUSBBulk;
        if (s == "interrupt") return kUSBInterrupt;
    }
    if (j.is_number()) return static_cast<std::uint8_t>(integer(j, path, 3));
    fail(path, "expected \"control\", \"isochronous\", \"bulk\", \"interrupt\" or 0 to 3");
}

EndpointInfo endpoint(const json &j, const std::string &path)
{
    onlyKeys(j, path, {"address", "direction", "type", "maxPacketSize", "interval"});
    EndpointInfo e;
    if (!j.contains("address")) fail(at(path, "address"), "missing");
    e.address = static_cast<std::uint8_t>(integer(j["address"], at(path, "address"), 0xFF));
    // Bit 7 is the direction and the low four bits are the endpoint number; the bits between must
    // be clear. 0x81 passes, 0x80 fails because its number is 0, and 0x91 fails because bit 4 is
    // set.
    if ((e.address & 0x70) != 0 || (e.address & 0x0F) == 0) fail(at(path, "address"), "expected 0x01-0x0f or 0x81-0x8f");
    if (j.contains("direction")) {
        std::string d = text(j["direction"], at(path, "direction"));
        if (d != "in" && d != "out") fail(at(path, "direction"), "expected \"in\" or \"out\"");
        // The direction is already in the address, so this field is only a cross-check and is not
        // stored: "in" with address 0x02 is refused.
        if ((d == "in") != (e.direction() == 1)) fail(at(path, "direction"), "does not agree with bit 7 of the address");
    }
    if (!j.contains("type")) fail(at(path, "type"), "missing");
    e.transferType = transferType(j["type"], at(path, "type"));
    // The default has to be set before maybe runs, which overwrites it only if the scenario gives
    // a size.
    e.maxPacketSize = 64;
    maybe(j, "maxPacketSize", path, 0xFFFF, &e.maxPacketSize);
    maybe(j, "interval", path, 0xFF, &e.interval);
    return e;
}

SimAltSetting altSetting(const json &j, const std::string &path)
{
    onlyKeys(j, path, {"alternate", "class", "subclass", "protocol", "endpoints"});
    SimAltSetting s;
    maybe(j, "alternate", path, 0xFF, &s.alternateSetting);
    maybe(j, "class", path, 0xFF, &s.interfaceClass);
    maybe(j, "subclass", path, 0xFF, &s.interfaceSubClass);
    maybe(j, "protocol", path, 0xFF, &s.interfaceProtocol);
    if (j.contains("endpoints")) {
        const json &eps = j["endpoints"];
        if (!eps.is_array()) fail(at(path, "endpoints"), "expected an array");
        // A USB interface descriptor counts its endpoints in a single byte, so more could not be
        // described.
        if (eps.size() > 255) fail(at(path, "endpoints"), "at most 255 endpoints");
        for (std::size_t i = 0; i < eps.size(); ++i) s.endpoints.push_back(endpoint(eps[i], at(at(path, "endpoints"), i)));
    }
    return s;
}

SimInterface interface(const json &j, const std::string &path)
{
    onlyKeys(j, path, {"number", "settings"});
    SimInterface i;
    maybe(j, "number", path, 0xFF, &i.number);
    if (!j.contains("settings")) fail(at(path, "settings"), "missing");
    const json &ss = j["settings"];
    if (!ss.is_array() || ss.empty()) fail(at(path, "settings"), "expected a non-empty array");
    std::set<std::uint8_t> seen;
    for (std::size_t k = 0; k < ss.size(); ++k) {
        const std::string p = at(at(path, "settings"), k);
        SimAltSetting s = altSetting(ss[k], p);
        // Without an explicit number, a setting takes its position in the array. The cap at 255
        // keeps the cast from wrapping position 256 to 0.
        if (!ss[k].contains("alternate")) s.alternateSetting = static_cast<std::uint8_t>(std::min<std::size_t>(k, 255));
        // Explicit and positional numbers share one set, so they can collide: if the first setting
        // says "alternate": 1 and the second gives none, the second also becomes 1 and is refused.
        if (!seen.insert(s.alternateSetting).second) fail(at(p, "alternate"), "appears twice");
        i.settings.push_back(std::move(s));
    }
    return i;
}

SimConfiguration configuration(const json &j, const std::string &path)
{
    onlyKeys(j, path, {"value", "attributes", "maxPower", "interfaces"});
    SimConfiguration c;
    maybe(j, "value", path, 0xFF, &c.value);
    maybe(j, "attributes", path, 0xFF, &c.attributes);
    maybe(j, "maxPower", path, 0xFF, &c.maxPower);
    if (j.contains("interfaces")) {
        const json &is = j["interfaces"];
        if (!is.is_array()) fail(at(path, "interfaces"), "expected an array");
        std::set<std::uint8_t> seen;
        for (std::size_t k = 0; k < is.size(); ++k) {
            const std::string p = at(at(path, "interfaces"), k);
            SimInterface i = interface(is[k], p);
            // Interfaces are numbered like settings: position when no number is given, capped at
            // 255, then checked for duplicates within this configuration.
            if (!is[k].contains("number")) i.number = static_cast<std::uint8_t>(std::min<std::size_t>(k, 255));
            if (!seen.insert(i.number).second) fail(at(p, "number"), "appears twice");
            c.interfaces.push_back(std::move(i));
        }
    }
    return c;
}

SimStall stall(const json &j, const std::string &path)
{
    onlyKeys(j, path, {"request", "bmRequestType", "bRequest", "command", "nth"});
    SimStall s;
    if (j.contains("request")) {
        std::string r = text(j["request"], at(path, "request"));
        if (r == "out") {
            s.bmRequestType = kCommandRequestType;
            s.bRequest = kCommandRequest;
        } else if (r == "in") {
            s.bmRequestType = kReplyRequestType;
            s.bRequest = kReplyRequest;
        } else {
            fail(at(path, "request"), "expected \"out\" or \"in\"");
        }
    }
    maybe(j, "bmRequestType", path, 0xFF, &s.bmRequestType);
    maybe(j, "bRequest", path, 0xFF, &s.bRequest);
    if (j.contains("command")) s.command = text(j["command"], at(path, "command"));
    maybe(j, "nth", path, 1000000, &s.nth);
    return s;
}

// Starts from a fresh PhoneBehaviour, so a field the scenario leaves out keeps that type's
// default, not a value from the device's default phone.
PhoneBehaviour phone(const json &j, const std::string &path)
{
    onlyKeys(j, path,
             {"answers", "replies", "defaultReply", "notifyEndpoint", "notReady", "notReadyBytes", "readyLength",
              "silent", "stalls"});
    PhoneBehaviour b;
    if (j.contains("answers")) b.answers = boolean(j["answers"], at(path, "answers"));
    if (j.contains("replies")) {
        const json &r = j["replies"];
        const std::string p = at(path, "replies");
        if (!r.is_object()) fail(p, "expected an object of command text to reply text");
        // The key is quoted as JSON in the error path, because command text may itself hold dots,
        // brackets or quotes.
        for (auto it = r.begin(); it != r.end(); ++it) b.replies[it.key()] = text(it.value(), p + "[" + json(it.key()).dump() + "]");
    }
    if (j.contains("defaultReply")) b.defaultReply = text(j["defaultReply"], at(path, "defaultReply"));
    maybe(j, "notifyEndpoint", path, 0xFF, &b.notifyEndpoint);
    maybe(j, "notReady", path, 1000000, &b.notReady);
    if (j.contains("notReadyBytes")) {
        const json &n = j["notReadyBytes"];
        const std::string p = at(path, "notReadyBytes");
        if (!n.is_array() || n.size() > 3) fail(p, "expected an array of at most 3 bytes");
        // The given array replaces the default bytes instead of adding to them, and an empty array
        // leaves none.
        b.notReadyBytes.clear();
        for (std::size_t k = 0; k < n.size(); ++k) b.notReadyBytes.push_back(static_cast<std::uint8_t>(integer(n[k], at(p, k), 0xFF)));
    }
    maybe(j, "readyLength", path, 3, &b.readyLength);
    if (j.contains("silent")) b.silent = boolean(j["silent"], at(path, "silent"));
    if (j.contains("stalls")) {
        const json &s = j["stalls"];
        if (!s.is_array()) fail(at(path, "stalls"), "expected an array");
        for (std::size_t k = 0; k < s.size(); ++k) b.stalls.push_back(stall(s[k], at(at(path, "stalls"), k)));
    }
    return b;
}

// "1-4.2": the bus, a dash, then port numbers joined by dots.
std::string portPath(const json &j, const std::string &path)
{
    if (!j.is_string()) fail(path, "expected a port path such as \"1-4.2\"");
    const std::string s = j.get<std::string>();
    // The empty test comes first because front and back must not be called on an empty string.
    bool ok = !s.empty() && s.front() != '-' && s.back() != '-' && s.back() != '.';
    bool dash = false;
    char last = 0;
    for (char c : s) {
        if (c == '-') {
            ok = ok && !dash;
            dash = true;
        } else if (c == '.') {
            // A dot must come after the dash and follow a digit, so "1.4-2", "1-.2" and "1-4..2"
            // fail. In "1-4.2" the dash is seen once, the dot follows the 4, and the string ends
            // in a digit.
            ok = ok && dash && last != '.' && last != '-';
        } else {
            ok = ok && c >= '0' && c <= '9';
        }
        last = c;
    }
    // ok alone is not enough: "14" breaks no rule in the loop but has no dash.
    if (!ok || !dash) fail(path, "expected a port path such as \"1-4.2\"");
    return s;
}

SimDeviceConfig device(const json &j, const std::string &path)
{
    onlyKeys(j, path,
             {"vendor", "product", "bus", "address", "port", "openStatus", "realTimeouts", "configurations", "phone"});
    // The scenario is laid over the default phone, so an empty object {} describes that phone
    // unchanged.
    SimDeviceConfig d = defaultPhoneConfig();
    maybe(j, "vendor", path, 0xFFFF, &d.vendorId);
    maybe(j, "product", path, 0xFFFF, &d.productId);
    maybe(j, "bus", path, 0xFF, &d.bus);
    maybe(j, "address", path, 0xFF, &d.address);
    if (j.contains("port")) d.port = portPath(j["port"], at(path, "port"));
    if (j.contains("openStatus")) d.openStatus = status(j["openStatus"], at(path, "openStatus"));
    if (j.contains("realTimeouts")) d.realTimeouts = boolean(j["realTimeouts"], at(path, "realTimeouts"));
    if (j.contains("configurations")) {
        const json &cs = j["configurations"];
        if (!cs.is_array()) fail(at(path, "configurations"), "expected an array");
        if (cs.size() > 255) fail(at(path, "configurations"), "at most 255 configurations");
        // Giving "configurations" replaces the default list as a whole. An empty array therefore
        // makes a device with no configurations.
        d.configurations.clear();
        for (std::size_t k = 0; k < cs.size(); ++k)
            d.configurations.push_back(configuration(cs[k], at(at(path, "configurations"), k)));
    }
    // The phone's behaviour is replaced as a whole, not merged field by field with the one from
    // defaultPhoneConfig.
    if (j.contains("phone")) d.phone = phone(j["phone"], at(path, "phone"));
    return d;
}

// The operations a fault can be planned on: each one asks qd::calls::enter
// under this name (the USB services, and the number the matching dictionary
// is made with). Any other name would be planned and never met.
bool knownOp(const std::string &op)
{
    // Names are compared exactly, case included. A new call site that enters under its own name
    // must be added here before a scenario can plan a fault on it.
    static const std::set<std::string> sites = {"IOMasterPort",
                                                "IOServiceMatching",
                                                "IOServiceGetMatchingServices",
                                                "IOIteratorNext",
                                                "IOObjectRelease",
                                                "IOCreatePlugInInterfaceForService",
                                                "QueryInterface",
                                                "AddRef",
                                                "Release",
                                                "IODestroyPlugInInterface",
                                                "USBDeviceOpen",
                                                "USBDeviceClose",
                                                "GetNumberOfConfigurations",
                                                "GetConfigurationDescriptorPtr",
                                                "SetConfiguration",
                                                "CreateInterfaceIterator",
                                                "USBInterfaceOpen",
                                                "USBInterfaceClose",
                                                "GetNumEndpoints",
                                                "SetAlternateInterface",
                                                "GetPipeProperties",
                                                "ControlRequest",
                                                "ReadPipe",
                                                "mach_port_deallocate",
                                                "CFNumberCreate"};
    return sites.count(op) != 0;
}

ScenarioFault fault(const json &j, const std::string &path)
{
    onlyKeys(j, path, {"op", "nth", "status"});
    ScenarioFault f;
    if (!j.contains("op")) fail(at(path, "op"), "missing");
    f.op = text(j["op"], at(path, "op"));
    if (!knownOp(f.op)) fail(at(path, "op"), "not an operation of the platform: \"" + f.op + "\"");
    // nth counts from 1, and a fault without it hits the first call.
    f.nth = 1;
    maybe(j, "nth", path, 1000000000, &f.nth);
    // maybe only checks the upper limit and would let 0 through, so the lower limit needs its own
    // test.
    if (f.nth < 1) fail(at(path, "nth"), "expected an integer from 1 to 1000000000");
    if (!j.contains("status")) fail(at(path, "status"), "missing");
    f.status = status(j["status"], at(path, "status"));
    // Zero is the success code, so a fault with it would fail nothing. The name "kIOReturnSuccess"
    // is refused here as well.
    if (f.status == 0) fail(at(path, "status"), "a fault needs a non-zero status");
    return f;
}

// Deeper nesting than any scenario needs is refused before parsing.
bool tooDeep(const std::string &text)
{
    int depth = 0;
    bool inString = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (inString) {
            // Skips the escaped character, so an escaped quote does not end the string. After an
            // escaped backslash, the next quote does end it.
            if (c == '\\') ++i;
            else if (c == '"') inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            // Brackets inside strings never get here, so reply text full of them does not count.
            // 32 open levels are allowed and the 33rd is refused.
            if (++depth > 32) return true;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return false;
}

}  // namespace

// Builds the backend without planning faults or setting timeouts: both are only stored in it. On
// failure it returns null and writes *error if error is given; on success *error is not touched.
std::shared_ptr<SimBackend> parseScenario(const std::string &text, std::string *error)
{
    try {
        if (tooDeep(text)) fail("", "nested too deeply");
        json j;
        try {
            j = json::parse(text);
        } catch (const json::parse_error &e) {
            // Rethrown as Bad so that syntax errors get the same "scenario: ..." form as other
            // top-level errors.
            fail("", std::string("not valid JSON (") + e.what() + ")");
        }
        onlyKeys(j, "", {"devices", "failures", "timeouts"});
        auto backend = std::make_shared<SimBackend>();
        if (j.contains("devices")) {
            const json &ds = j["devices"];
            if (!ds.is_array()) fail("devices", "expected an array");
            for (std::size_t k = 0; k < ds.size(); ++k) backend->addDevice(device(ds[k], at("devices", k)));
        } else {
            // Leaving out "devices" gives one default phone, while an empty array gives a bus with
            // nothing attached.
            backend->addDevice(defaultPhoneConfig());
        }
        if (j.contains("failures")) {
            const json &fs = j["failures"];
            if (!fs.is_array()) fail("failures", "expected an array");
            for (std::size_t k = 0; k < fs.size(); ++k) backend->faults.push_back(fault(fs[k], at("failures", k)));
        }
        if (j.contains("timeouts")) {
            const json &t = j["timeouts"];
            onlyKeys(t, "timeouts", {"controlMs", "readMs"});
            // Stored only when present, so a timeout of 0 stays distinct from one that was not
            // given.
            if (t.contains("controlMs"))
                backend->controlTimeoutMs = static_cast<unsigned>(integer(t["controlMs"], "timeouts.controlMs", 600000));
            if (t.contains("readMs"))
                backend->readTimeoutMs = static_cast<unsigned>(integer(t["readMs"], "timeouts.readMs", 600000));
        }
        return backend;
    } catch (const Bad &bad) {
        if (error) *error = bad.message;
    } catch (const std::exception &e) {
        if (error) *error = std::string("scenario: ") + e.what();
    }
    return nullptr;
}

std::shared_ptr<SimBackend> loadScenarioFromString(const std::string &text, std::string *error)
{
    auto backend = parseScenario(text, error);
    if (!backend) return nullptr;
    // Reached only after the whole scenario parsed, so a rejected one plans no faults and changes
    // no timeouts.
    for (const ScenarioFault &f : backend->faults) qd::calls::planFault(f.op, f.nth, f.status);
    // Tests whether a value is present, not whether it is non-zero. setTimeouts takes both values,
    // so the one not given is filled with the current setting: with only "readMs": 5000, the
    // control timeout stays as it is.
    if (backend->controlTimeoutMs || backend->readTimeoutMs)
        setTimeouts(backend->controlTimeoutMs.value_or(controlTimeoutMs()),
                    backend->readTimeoutMs.value_or(readTimeoutMs()));
    return backend;
}

std::shared_ptr<SimBackend> loadScenario(const std::string &path, std::string *error)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        if (error) *error = path + ": cannot be read";
        return nullptr;
    }
    std::ostringstream text;
    // An empty file yields empty text, which the JSON parser then rejects with an ordinary error.
    text << in.rdbuf();
    std::string why;
    auto backend = loadScenarioFromString(text.str(), &why);
    // The file name goes in front of the field path, as in "a.json: devices[0].bus: expected an
    // integer from 0 to 255".
    if (!backend && error) *error = path + ": " + why;
    return backend;
}

}  // namespace qd::usb
