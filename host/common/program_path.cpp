/*
 * Locates a bundled part from the running program's own folder, read from /proc/self/exe, trying
 * the installed place before the build's.
 */
#include "common/program_path.h"

#include <filesystem>

namespace fs = std::filesystem;

namespace qd::host {

std::string programPath(const std::string &installed, const std::string &check, const std::string &build,
                        const std::string &absolute)
{
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return absolute;
    fs::path there = exe.parent_path() / installed;
    // An error while looking counts as not installed and leads to the build's path.
    if (fs::exists(check.empty() ? there : there / check, ec)) return there.lexically_normal().string();
    return (exe.parent_path() / build).lexically_normal().string();
}

}  // namespace qd::host
