// Where a part the program comes with is: the installed one, as seen from
// the installed program's folder, when the program runs from an install;
// else the build's, beside the built program. No path of the build tree
// goes into an installed program that way.
#pragma once

#include <string>

namespace qd::host {

// installed and build: relative to the program's folder; check: what must
// exist under the installed one for it to be there ("" : itself);
// absolute: the installed one's full path, for when the program's own path
// is not known (no /proc).
std::string programPath(const std::string &installed, const std::string &check, const std::string &build,
                        const std::string &absolute);

}  // namespace qd::host
