// What libplist cannot read safely, found before it sees the bytes. It
// recurses once per level of nesting (reading, freeing and writing a list),
// builds a copy of a binary object for every reference to it, and aborts on
// a string holding a NUL. The binary walk below reads trailers, offsets,
// lengths and references exactly as libplist does (integers of any width,
// the last eight bytes of a wider one); the XML walk follows libplist's
// tokenizer, which decides where a tag begins and where text ends.
#include "qd/plist_tree.h"

#include <cstdint>
#include <unordered_map>
#include <vector>

namespace qd {
namespace {

const char kTooDeep[] = "property list nested too deeply";
const char kNul[] = "a string of the property list holds a NUL character";
const char kXmlNul[] = "the property list holds a NUL byte outside a binary list";
const char kLoop[] = "the property list refers to itself";
const char kTooMany[] = "the property list expands to too many objects";
// What libplist's own failure is reported as.
const char kBroken[] = "not a property list (neither XML nor binary)";

// ---- binary lists ------------------------------------------------------

// The reading of a binary list follows libplist's: the same checks of the
// trailer, of every offset, length and reference, in the same order, so a
// list refused here is one libplist fails on too, and the first problem on
// its way is the one reported.
class BinaryCheck {
public:
    explicit BinaryCheck(std::string_view b) : b_(b) {}

    const char *run(PlistShape *shape)
    {
        const char *why = check();
        if (shape) {
            shape->depth = depth_;
            shape->objects = objects_;
        }
        return why;
    }

private:
    enum : unsigned {
        kArray = 0xA0,
        kSet = 0xC0,
        kDict = 0xD0,
        kAscii = 0x50,
        kUtf16 = 0x60
    };

    struct Object {
        unsigned type = 0;
        std::uint64_t size = 0;  // entries of a container, units of a string
        std::size_t body = 0;    // first byte after the marker and its length
        bool readable = false;   // false: libplist fails on this object
    };

    struct Frame {
        std::size_t offset;
        Object object;
        std::uint64_t next = 0;     // next reference: for a dict 2j is key j, 2j+1 value j
        std::uint64_t objects = 1;  // this object and those below it so far
        std::uint32_t height = 0;   // levels below it so far
    };

    struct Done {
        std::uint64_t objects;
        std::uint32_t height;
        bool onPath;
    };

    const char *check()
    {
        const std::size_t size = b_.size();
        if (size < 8 + 32) return kBroken;
        const std::size_t trailer = size - 32;
        offsetSize_ = byte(trailer + 6);
        refSize_ = byte(trailer + 7);
        count_ = uintAt(trailer + 8, 8);
        const std::uint64_t root = uintAt(trailer + 16, 8);
        const std::uint64_t table = uintAt(trailer + 24, 8);
        if (count_ == 0 || offsetSize_ == 0 || refSize_ == 0 || root >= count_ || table < 8 || table >= trailer)
            return kBroken;
        if (count_ > (trailer - table) / offsetSize_) return kBroken;
        table_ = static_cast<std::size_t>(table);
        // libplist builds an object for every reference it follows. A list
        // that shares no containers has fewer objects than bytes; one that
        // expands beyond four for each byte is refused.
        limit_ = 4 * static_cast<std::uint64_t>(size) + 1024;
        std::size_t rootAt = 0;
        if (!offsetOf(root, &rootAt)) return kBroken;
        return walk(rootAt);
    }

    unsigned byte(std::size_t at) const { return static_cast<unsigned char>(b_[at]); }

    // A big-endian integer of n bytes; of a wider one, libplist reads the last eight.
    std::uint64_t uintAt(std::size_t at, std::size_t n) const
    {
        if (n > 8) {
            at += n - 8;
            n = 8;
        }
        std::uint64_t v = 0;
        for (std::size_t i = 0; i < n; ++i)
            v = (v << 8) | byte(at + i);
        return v;
    }

    // Where object `index` starts; false when libplist refuses its offset.
    bool offsetOf(std::uint64_t index, std::size_t *at) const
    {
        if (index >= count_) return false;
        const std::uint64_t v = uintAt(table_ + static_cast<std::size_t>(index) * offsetSize_, offsetSize_);
        if (v >= table_) return false;
        *at = static_cast<std::size_t>(v);
        return true;
    }

    Object read(std::size_t at) const
    {
        Object o;
        o.type = byte(at) & 0xF0;
        o.size = byte(at) & 0x0F;
        std::size_t p = at + 1;
        const bool sized = o.type == 0x40 || o.type == kAscii || o.type == kUtf16 || o.type == kArray ||
                           o.type == kSet || o.type == kDict;
        if (sized && o.size == 0x0F) {
            // The length is an integer object of 1 << n bytes (n up to 15).
            if ((byte(p) & 0xF0) != 0x10) return o;
            const std::size_t width = std::size_t{1} << (byte(p) & 0x0F);
            ++p;
            if (p > table_ || width > table_ - p) return o;
            o.size = uintAt(p, width);
            p += width;
        }
        o.body = p;
        const std::uint64_t room = table_ - p;
        switch (o.type) {
        case 0x00: o.readable = o.size == 0x08 || o.size == 0x09; break;                     // false, true
        case 0x10: o.readable = o.size <= 4 && (std::uint64_t{1} << o.size) <= room; break;  // 1 to 16 bytes
        case 0x20: o.readable = (o.size == 2 || o.size == 3) && (std::uint64_t{1} << o.size) <= room; break;
        case 0x30: o.readable = o.size == 3 && 8 <= room; break;
        case 0x80: o.readable = o.size + 1 <= room && uintAt(p, o.size + 1) <= 0xFFFFFFFFu; break;  // uid
        case kUtf16: o.readable = o.size != 0 && o.size <= room / 2; break;
        case 0x40:
        case kAscii:
        case kArray:
        case kSet:
        case kDict: o.readable = o.size <= room; break;
        default: break;
        }
        return o;
    }

    bool holdsNul(const Object &o) const
    {
        const std::size_t unit = o.type == kUtf16 ? 2 : 1;
        for (std::uint64_t k = 0; k < o.size; ++k) {
            const std::size_t p = o.body + static_cast<std::size_t>(k) * unit;
            if (byte(p) == 0 && (unit == 1 || byte(p + 1) == 0)) return true;
        }
        return false;
    }

    static bool container(unsigned type) { return type == kArray || type == kSet || type == kDict; }

    // The next object libplist reads below the frame's, in its order: true
    // with its offset; false with *why null when there is none, or with the
    // reason when libplist fails there.
    bool nextChild(Frame &f, std::size_t *at, const char **why)
    {
        const Object &o = f.object;
        *why = nullptr;
        std::uint64_t slot;
        if (o.type == kDict) {
            const std::uint64_t j = f.next / 2;
            if (j >= o.size) return false;
            // libplist checks both references of an entry before reading either.
            const std::uint64_t keyAt = o.body + j * refSize_;
            const std::uint64_t valueAt = o.body + (j + o.size) * refSize_;
            if (keyAt + refSize_ > table_ || valueAt + refSize_ > table_ || uintAt(keyAt, refSize_) >= count_ ||
                uintAt(valueAt, refSize_) >= count_) {
                *why = kBroken;
                return false;
            }
            slot = f.next % 2 == 0 ? keyAt : valueAt;
        } else {
            if (f.next >= o.size) return false;
            slot = o.body + f.next * refSize_;
            if (slot + refSize_ > table_) {
                *why = kBroken;
                return false;
            }
        }
        ++f.next;
        if (!offsetOf(uintAt(static_cast<std::size_t>(slot), refSize_), at)) {
            *why = kBroken;
            return false;
        }
        return true;
    }

    // A child of `parent` whose own height and objects are known.
    const char *addChild(Frame &parent, std::size_t childAt, const Done &child)
    {
        parent.objects += child.objects;
        if (child.height + 1 > parent.height) parent.height = child.height + 1;
        if (parent.objects > limit_) return kTooMany;
        // A dict's key is read first and must then be a string.
        const unsigned type = byte(childAt) & 0xF0;
        if (parent.object.type == kDict && parent.next % 2 == 1 && type != kAscii && type != kUtf16) return kBroken;
        return nullptr;
    }

    // Depth first from the root, each object (by its offset) walked once:
    // what lies below an object does not depend on the way it was reached.
    const char *walk(std::size_t rootAt)
    {
        std::vector<Frame> path;
        std::uint64_t followed = 0;  // references: each one an object libplist builds
        auto enter = [&](std::size_t at) -> const char * {
            const std::size_t level = path.size();
            if (level > depth_) depth_ = static_cast<std::uint32_t>(level);
            if (level > static_cast<std::size_t>(kPlistMaxDepth)) return kTooDeep;
            Frame f{at, read(at)};
            if (!f.object.readable) return kBroken;
            if ((f.object.type == kAscii || f.object.type == kUtf16) && holdsNul(f.object)) return kNul;
            done_[at] = Done{0, 0, true};
            path.push_back(f);
            return nullptr;
        };
        if (const char *why = enter(rootAt)) return why;
        for (;;) {
            Frame &top = path.back();
            std::size_t at = 0;
            const char *why = nullptr;
            if (container(top.object.type) && nextChild(top, &at, &why)) {
                if (++followed > limit_) return kTooMany;
                auto it = done_.find(at);
                if (it == done_.end()) {
                    if ((why = enter(at))) return why;
                    continue;
                }
                if (it->second.onPath) return kLoop;
                const std::size_t deepest = path.size() + it->second.height;
                if (deepest > depth_) depth_ = static_cast<std::uint32_t>(deepest);
                if (deepest > static_cast<std::size_t>(kPlistMaxDepth)) return kTooDeep;
                if ((why = addChild(top, at, it->second))) return why;
                continue;
            }
            if (why) return why;
            const Frame f = top;
            path.pop_back();
            const Done d{f.objects, f.height, false};
            done_[f.offset] = d;
            if (path.empty()) {
                objects_ = f.objects;
                return nullptr;
            }
            if ((why = addChild(path.back(), f.offset, d))) return why;
        }
    }

    std::string_view b_;
    unsigned offsetSize_ = 0;
    unsigned refSize_ = 0;
    std::uint64_t count_ = 0;
    std::size_t table_ = 0;
    std::uint64_t limit_ = 0;
    std::uint32_t depth_ = 0;    // deepest level reached, the root's being 0
    std::uint64_t objects_ = 0;  // objects libplist builds, when the walk ends
    std::unordered_map<std::size_t, Done> done_;
};

// ---- XML lists ---------------------------------------------------------

// libplist's XML reader keeps no recursion of its own, but the tree it
// builds is freed (and written) recursively. This walk moves through the
// text as its tokenizer does, tag by tag, and records how deep each node it
// would build lies. It stops where libplist stops; after a fault libplist
// would report anyway it may read on, which can only refuse more.
class XmlCheck {
public:
    explicit XmlCheck(std::string_view s) : s_(s), end_(s.size()) {}

    const char *run(PlistShape *shape)
    {
        const char *why = walk();
        if (shape) {
            shape->depth = depth_;
            shape->objects = objects_;
        }
        return why;
    }

private:
    bool at(std::size_t i, std::string_view text) const { return s_.compare(i, text.size(), text) == 0; }

    void skipSpace()
    {
        while (pos_ < end_ && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\r' || s_[pos_] == '\n'))
            ++pos_;
    }

    // Past a quoted part that begins at pos_; false at the end of the text.
    bool skipQuoted()
    {
        ++pos_;
        findChar('"', false);
        return pos_ < end_;
    }

    void findChar(char c, bool skipQuotes)
    {
        while (pos_ < end_ && s_[pos_] != c) {
            if (skipQuotes && c != '"' && s_[pos_] == '"' && !skipQuoted()) return;
            ++pos_;
        }
    }

    void findText(std::string_view text, bool skipQuotes)
    {
        while (pos_ + text.size() < end_) {
            if (at(pos_, text)) break;
            if (skipQuotes && s_[pos_] == '"' && !skipQuoted()) return;
            ++pos_;
        }
    }

    void findAny(std::string_view chars, bool skipQuotes)
    {
        while (pos_ < end_) {
            if (skipQuotes && s_[pos_] == '"' && !skipQuoted()) return;
            if (chars.find(s_[pos_]) != std::string_view::npos) return;
            ++pos_;
        }
    }

    // The text of a <tag>...</tag> up to and past its closing tag; false
    // where libplist fails.
    bool textOf(std::string_view tag, bool skipWs)
    {
        if (skipWs) skipSpace();
        for (;;) {
            findChar('<', false);
            if (pos_ >= end_) return false;
            ++pos_;
            if (pos_ >= end_) return false;
            if (s_[pos_] == '/') break;
            if (s_[pos_] != '!') return false;
            ++pos_;
            if (pos_ + 1 >= end_) return false;
            if (s_[pos_] == '-' && s_[pos_ + 1] == '-') {
                pos_ += 2;
                findText("-->", false);
                if (pos_ + 3 > end_ || !at(pos_, "-->")) return false;
                pos_ += 3;
            } else if (s_[pos_] == '[') {
                ++pos_;
                if (pos_ + 8 >= end_ || !at(pos_, "CDATA[")) return false;
                pos_ += 6;
                findText("]]>", false);
                if (pos_ + 3 > end_ || !at(pos_, "]]>")) return false;
                pos_ += 3;
            } else {
                return false;
            }
        }
        ++pos_;
        if (pos_ + tag.size() >= end_ || !at(pos_, tag)) return false;
        pos_ += tag.size();
        skipSpace();
        if (pos_ >= end_ || s_[pos_] != '>') return false;
        ++pos_;
        return true;
    }

    // A node at the level below the current parent; false when too deep.
    bool node()
    {
        const std::size_t level = parents_.size();
        ++objects_;
        if (level > depth_) depth_ = static_cast<std::uint32_t>(level);
        return level <= static_cast<std::size_t>(kPlistMaxDepth);
    }

    const char *walk()
    {
        bool hasContent = false;
        bool haveRoot = false;
        bool haveKey = false;
        while (pos_ < end_) {
            skipSpace();
            if (pos_ >= end_) break;
            if (s_[pos_] != '<') return nullptr;
            ++pos_;
            if (pos_ >= end_) return nullptr;
            if (s_[pos_] == '?') {
                findText("?>", true);
                if (pos_ + 2 > end_ || !at(pos_, "?>")) return nullptr;
                pos_ += 2;
                continue;
            }
            if (s_[pos_] == '!') {
                if (end_ - pos_ > 3 && at(pos_, "!--")) {
                    pos_ += 3;
                    findText("-->", false);
                    if (pos_ + 3 > end_ || !at(pos_, "-->")) return nullptr;
                    pos_ += 3;
                } else if (end_ - pos_ > 8 && at(pos_, "!DOCTYPE")) {
                    pos_ += 8;
                    bool embedded = false;
                    while (pos_ < end_) {
                        findAny(" \t\r\n[>", true);
                        if (pos_ >= end_) return nullptr;
                        if (s_[pos_] == '[') {
                            embedded = true;
                            break;
                        }
                        if (s_[pos_] == '>') {
                            ++pos_;
                            break;
                        }
                        skipSpace();
                    }
                    if (embedded) {
                        findText("]>", true);
                        if (pos_ + 2 > end_ || !at(pos_, "]>")) return nullptr;
                        pos_ += 2;
                    }
                } else {
                    return nullptr;
                }
                continue;
            }

            const std::size_t p = pos_;
            findAny(" \r\n\t<>", false);
            if (pos_ >= end_) return nullptr;
            const std::size_t tagLength = pos_ - p;
            std::string_view tag = s_.substr(p, tagLength);
            if (s_[pos_] != '>') findAny("<>", true);
            if (pos_ >= end_ || s_[pos_] != '>') return nullptr;
            bool empty = false;
            if (s_[pos_ - 1] == '/') {
                if (pos_ - p - 1 < tagLength) tag = tag.substr(0, pos_ - p - 1);
                empty = true;
            }
            ++pos_;

            if (tag == "plist") {
                hasContent = false;
                if (path_.empty() && haveRoot) return nullptr;
                if (empty) return nullptr;
                path_.push_back('p');
                continue;
            }
            if (tag == "/plist") {
                if (!hasContent || path_.empty() || path_.back() != 'p') return nullptr;
                path_.pop_back();
                continue;
            }
            hasContent = true;
            char container = 0;
            bool closing = false;
            bool last = false;  // libplist builds this node, then stops
            if (tag == "dict") {
                container = 'd';
            } else if (tag == "array") {
                container = 'a';
            } else if (tag == "integer" || tag == "real" || tag == "data" || tag == "date") {
                if (!empty && !textOf(tag, true)) return nullptr;
            } else if (tag == "true" || tag == "false") {
                last = !empty && !textOf(tag, true);
            } else if (tag == "string" || tag == "key") {
                if (!empty) {
                    if (!textOf(tag, false)) return nullptr;
                    if (tag == "key" && !haveKey && !parents_.empty() && parents_.back() == 'd') {
                        haveKey = true;
                        continue;
                    }
                }
            } else if (!tag.empty() && tag[0] == '/') {
                closing = true;
            } else {
                return nullptr;
            }

            if (closing) {
                const std::string_view name = tag.substr(1);
                const char top = path_.empty() ? 0 : path_.back();
                if (!((top == 'd' && name == "dict") || (top == 'a' && name == "array"))) return nullptr;
                path_.pop_back();
                parents_.pop_back();
                if (parents_.empty()) return nullptr;
            } else if (!haveRoot) {
                haveRoot = true;
                ++objects_;
                if (!container) return nullptr;
                parents_.push_back(container);
                if (!empty) path_.push_back(container);
            } else {
                if (parents_.back() == 'd' && !haveKey) return nullptr;
                if (!node()) return kTooDeep;
                if (container && !empty) {
                    path_.push_back(container);
                    parents_.push_back(container);
                }
            }
            if (last) return nullptr;
            haveKey = false;
        }
        return nullptr;
    }

    std::string_view s_;
    std::size_t pos_ = 0;
    const std::size_t end_;
    std::vector<char> path_;     // open <plist>, <dict> and <array> tags
    std::vector<char> parents_;  // the nodes new ones go into, innermost last
    std::uint32_t depth_ = 0;
    std::uint64_t objects_ = 0;
};

}  // namespace

const char *plistHazard(std::string_view bytes, PlistShape *shape)
{
    if (shape) *shape = PlistShape{};
    // libplist reads nothing shorter than 8 bytes, and a binary list only
    // behind exactly this header; everything else goes to its XML reader.
    if (bytes.size() < 8) return nullptr;
    if (bytes.compare(0, 8, "bplist00") == 0) return BinaryCheck(bytes).run(shape);
    if (bytes.find('\0') != std::string_view::npos) return kXmlNul;
    return XmlCheck(bytes).run(shape);
}

}  // namespace qd
