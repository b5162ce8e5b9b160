#include "common/i18n.h"

#include "common/program_path.h"

#include <clocale>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace fs = std::filesystem;

namespace qd::host {
namespace {

std::string variable(const char *name)
{
    const char *v = std::getenv(name);
    return v ? v : "";
}

}  // namespace

std::string messagesLanguage()
{
    // As gettext: the locale of the messages decides whether they are
    // translated at all; LANGUAGE then chooses among languages.
    std::string locale = variable("LC_ALL");
    if (locale.empty()) locale = variable("LC_MESSAGES");
    if (locale.empty()) locale = variable("LANG");
    if (locale.empty() || locale == "C" || locale == "POSIX" || locale.rfind("C.", 0) == 0) return "C";
    std::string language = variable("LANGUAGE");
    std::string first = language.substr(0, language.find(':'));
    return first.empty() ? locale : first;
}

namespace {

// The catalogs this program comes with: the installed ones when it runs from
// an install (a language of ours is there), else the build's.
std::string localeDir()
{
    return programPath(QD_HOST_INSTALLED_LOCALE, "de/LC_MESSAGES/quilldial.mo", QD_HOST_BUILD_LOCALE,
                       QD_HOST_INSTALL_LOCALE_PATH);
}

}  // namespace

void startMessages()
{
    // Only the messages follow the locale (and the characters they are
    // written in); numbers and collation stay those of C.
    std::setlocale(LC_MESSAGES, "");
    std::setlocale(LC_CTYPE, "");
    bindtextdomain("quilldial", localeDir().c_str());
    bind_textdomain_codeset("quilldial", "UTF-8");
    textdomain("quilldial");
}

std::string format(const char *fmt, ...)
{
    va_list args, again;
    va_start(args, fmt);
    va_copy(again, args);
    int n = std::vsnprintf(nullptr, 0, fmt, args);
    va_end(args);
    std::string out(n > 0 ? static_cast<std::size_t>(n) : 0, '\0');
    if (n > 0) std::vsnprintf(out.data(), out.size() + 1, fmt, again);
    va_end(again);
    return out;
}

}  // namespace qd::host
