#include "private_files.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace brisklot {

namespace {

std::string error_text(int error) {
    return std::system_category().message(error);
}

} // namespace

Status<> create_private_folder(const std::filesystem::path& folder) {
    if (folder.empty())
        return ok_unit();
    std::error_code ec;
    if (std::filesystem::is_directory(folder, ec))
        return ok_unit();
    const std::filesystem::path parent = folder.parent_path();
    if (!parent.empty() && parent != folder)
        TRY(create_private_folder(parent));
    if (::mkdir(folder.c_str(), 0700) == 0)
        return ok_unit();
    const int error = errno;
    // Made meanwhile by someone else is fine; a file in the way is not.
    if (error == EEXIST && std::filesystem::is_directory(folder, ec))
        return ok_unit();
    return Err(error_text(error == EEXIST ? ENOTDIR : error));
}

Status<> make_private_file(const std::filesystem::path& file) {
    // An existing file is never opened here: closing any descriptor of a file drops every POSIX
    // lock this process holds on it, and SQLite may hold them.
    int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
        ::close(fd);
        return ok_unit();
    }
    if (errno != EEXIST)
        return Err(error_text(errno));
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0)
        return Err(error_text(errno));
    if (S_ISDIR(st.st_mode))
        return Err(error_text(EISDIR));
    if ((st.st_mode & 077) != 0 && ::chmod(file.c_str(), st.st_mode & 07700) != 0)
        return Err(error_text(errno));
    return ok_unit();
}

} // namespace brisklot
