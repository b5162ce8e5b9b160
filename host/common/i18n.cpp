#include "common/i18n.h"

#include <cstdlib>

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

}  // namespace qd::host
