// What libplist cannot read safely, found before it sees the bytes. It
// recurses once per level of nesting (reading, freeing and writing a list),
// builds a copy of a binary object for every reference to it, and aborts on
// a string holding a NUL. The binary walk below reads trailers, offsets,
// lengths and references exactly as libplist does (integers of any width,
// the last eight bytes of a wider one); the XML walk follows libplist's
// tokenizer, which decides where a tag begins and where text ends.
#include "qd/plist_tree.h"

#include <cstdint>
#include <cstring>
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
// The characters a search stops at, one table for each set libplist uses.
struct Stops {
    bool is[256] = {};
    constexpr explicit Stops(std::string_view chars)
    {
        for (char c : chars)
            is[static_cast<unsigned char>(c)] = true;
    }
};
constexpr Stops kTagEnd{" \r\n\t<>"};
constexpr Stops kAngle{"<>"};
constexpr Stops kDoctype{" \t\r\n[>"};
constexpr Stops kSpace{" \t\r\n"};

// A literal compared at a length the compiler knows.
template <std::size_t N>
bool is(std::string_view text, const char (&literal)[N])
{
    return text.size() == N - 1 && std::memcmp(text.data(), literal, N - 1) == 0;
}

enum class Tag {
    Plist,
    EndPlist,
    Dict,
    Array,
    Text,
    Boolean,
    String,
    Key,
    Closing,
    Other
};

// What libplist makes of a tag's name.
Tag kindOf(std::string_view t)
{
    switch (t.size()) {
    case 3:
        if (is(t, "key")) return Tag::Key;
        break;
    case 4:
        if (is(t, "dict")) return Tag::Dict;
        if (is(t, "real") || is(t, "data") || is(t, "date")) return Tag::Text;
        if (is(t, "true")) return Tag::Boolean;
        break;
    case 5:
        if (is(t, "array")) return Tag::Array;
        if (is(t, "plist")) return Tag::Plist;
        if (is(t, "false")) return Tag::Boolean;
        break;
    case 6:
        if (is(t, "string")) return Tag::String;
        if (is(t, "/plist")) return Tag::EndPlist;
        break;
    case 7:
        if (is(t, "integer")) return Tag::Text;
        break;
    default: break;
    }
    return !t.empty() && t[0] == '/' ? Tag::Closing : Tag::Other;
}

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
    bool at(std::size_t i, std::string_view text) const
    {
        return i <= end_ && end_ - i >= text.size() && std::memcmp(s_.data() + i, text.data(), text.size()) == 0;
    }

    unsigned char byte(std::size_t i) const { return static_cast<unsigned char>(s_[i]); }

    void skipSpace()
    {
        while (pos_ < end_ && kSpace.is[byte(pos_)])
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
        if (!skipQuotes || c == '"') {
            const void *hit = pos_ < end_ ? std::memchr(s_.data() + pos_, c, end_ - pos_) : nullptr;
            pos_ = hit ? static_cast<std::size_t>(static_cast<const char *>(hit) - s_.data()) : end_;
            return;
        }
        while (pos_ < end_ && s_[pos_] != c) {
            if (s_[pos_] == '"' && !skipQuoted()) return;
            ++pos_;
        }
    }

    void findText(std::string_view text, bool skipQuotes)
    {
        while (pos_ + text.size() < end_) {
            if (s_[pos_] == text[0] && at(pos_, text)) break;
            if (skipQuotes && s_[pos_] == '"' && !skipQuoted()) return;
            ++pos_;
        }
    }

    void findAny(const Stops &stops, bool skipQuotes)
    {
        if (!skipQuotes) {
            while (pos_ < end_ && !stops.is[byte(pos_)])
                ++pos_;
            return;
        }
        while (pos_ < end_) {
            const unsigned char c = byte(pos_);
            if (c == '"' && !skipQuoted()) return;
            if (stops.is[byte(pos_)]) return;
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
        if (pos_ + tag.size() >= end_) return false;
        for (std::size_t k = 0; k < tag.size(); ++k)
            if (s_[pos_ + k] != tag[k]) return false;
        pos_ += tag.size();
        skipSpace();
        if (pos_ >= end_ || s_[pos_] != '>') return false;
        ++pos_;
        return true;
    }

    // Past the root's opening tag, most lists hold no CDATA, processing
    // instruction or quote: then every "<" left is a tag to libplist or
    // begins a comment it skips, and each "<dict" or "<array" opens at most
    // one level, each "</dict" or "</array" closes one (or libplist stops
    // there). Counting them bounds the depth without the walk. False when
    // the rest holds one of those, which only the walk reads as libplist does.
    // Whether the name at p begins "dict" or "array".
    static bool opensLevel(const char *p, const char *end)
    {
        return (*p == 'd' && end - p >= 4 && std::memcmp(p, "dict", 4) == 0) ||
               (*p == 'a' && end - p >= 5 && std::memcmp(p, "array", 5) == 0);
    }

    // Past the root's opening tag, most lists hold no CDATA, processing
    // instruction or quote: then every "<" left is a tag to libplist or
    // begins a comment it skips, and each "<dict" or "<array" opens at most
    // one level, each "</dict" or "</array" closes one (or libplist stops
    // there). Counting them bounds the depth without the walk. False when
    // the rest holds one of those, which only the walk reads as libplist does.
    bool boundsTheRest(const char **why)
    {
        const char *p = s_.data() + pos_;
        const char *const end = s_.data() + end_;
        if (std::memchr(p, '"', static_cast<std::size_t>(end - p))) return false;
        std::size_t level = parents_.size();
        std::uint64_t nodes = objects_;
        std::uint32_t deepest = depth_;
        while ((p = static_cast<const char *>(std::memchr(p, '<', static_cast<std::size_t>(end - p))))) {
            if (++p == end) break;
            const char next = *p;
            if (next == '/') {
                ++p;
                if (level > 0 && p < end && opensLevel(p, end)) --level;
                continue;
            }
            if (next == '!' && end - p >= 3 && p[1] == '-' && p[2] == '-') {
                // A comment, in a tag's place or inside text: libplist skips to its end either way.
                const std::size_t close = s_.find("-->", static_cast<std::size_t>(p - s_.data()) + 3);
                if (close == std::string_view::npos) break;
                p = s_.data() + close + 3;
                continue;
            }
            if (next == '!' || next == '?') return false;
            ++nodes;
            if (level > deepest) deepest = static_cast<std::uint32_t>(level);
            if (level > static_cast<std::size_t>(kPlistMaxDepth)) {
                depth_ = deepest;
                *why = kTooDeep;
                return true;
            }
            if (opensLevel(p, end)) {
                // An empty one, "<dict/>", opens nothing.
                const char *close = p;
                while (close < end && *close != '>' && *close != '<')
                    ++close;
                if (!(close < end && *close == '>' && close[-1] == '/')) ++level;
            }
        }
        depth_ = deepest;
        objects_ = nodes;
        *why = nullptr;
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
                        findAny(kDoctype, true);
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
            findAny(kTagEnd, false);
            if (pos_ >= end_) return nullptr;
            const std::size_t tagLength = pos_ - p;
            std::string_view tag = s_.substr(p, tagLength);
            if (s_[pos_] != '>') findAny(kAngle, true);
            if (pos_ >= end_ || s_[pos_] != '>') return nullptr;
            bool empty = false;
            if (s_[pos_ - 1] == '/') {
                if (pos_ - p - 1 < tagLength) tag = tag.substr(0, pos_ - p - 1);
                empty = true;
            }
            ++pos_;

            const Tag kind = kindOf(tag);
            if (kind == Tag::Plist) {
                hasContent = false;
                if (path_.empty() && haveRoot) return nullptr;
                if (empty) return nullptr;
                path_.push_back('p');
                continue;
            }
            if (kind == Tag::EndPlist) {
                if (!hasContent || path_.empty() || path_.back() != 'p') return nullptr;
                path_.pop_back();
                continue;
            }
            hasContent = true;
            char container = 0;
            bool closing = false;
            bool last = false;  // libplist builds this node, then stops
            switch (kind) {
            case Tag::Dict: container = 'd'; break;
            case Tag::Array: container = 'a'; break;
            case Tag::Text:
                if (!empty && !textOf(tag, true)) return nullptr;
                break;
            case Tag::Boolean: last = !empty && !textOf(tag, true); break;
            case Tag::String:
            case Tag::Key:
                if (!empty) {
                    if (!textOf(tag, false)) return nullptr;
                    if (kind == Tag::Key && !haveKey && !parents_.empty() && parents_.back() == 'd') {
                        haveKey = true;
                        continue;
                    }
                }
                break;
            case Tag::Closing: closing = true; break;
            default: return nullptr;
            }

            if (closing) {
                const std::string_view name = tag.substr(1);
                const char top = path_.empty() ? 0 : path_.back();
                if (!((top == 'd' && is(name, "dict")) || (top == 'a' && is(name, "array")))) return nullptr;
                path_.pop_back();
                parents_.pop_back();
                if (parents_.empty()) return nullptr;
            } else if (!haveRoot) {
                haveRoot = true;
                ++objects_;
                if (!container) return nullptr;
                parents_.push_back(container);
                if (!empty) path_.push_back(container);
                const char *why = nullptr;
                if (!empty && boundsTheRest(&why)) return why;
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
